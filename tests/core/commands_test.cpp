/*
 * Sends the settings page's commands, as a name and JSON text, through dispatch_command and checks
 * every place they can leave a mark: the reply, the settings file, the configuration published to
 * the scheduler, and the shell's recorded events. The helper call() hides the difference between
 * commands that answer at once and those that answer through the main loop. Tests that change or
 * break something build a new TestApp for each case, so one case cannot lean on what another
 * stored.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/page_commands.hpp"
#include "core/scheduler.hpp"
#include "test_service.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::RecordingShell;
using testing::TestApp;
using Json = nlohmann::ordered_json;

// What one command did: how it was dispatched, and its reply if one came. value() dereferences the
// reply unchecked, so ask ok() first. error() works in any state, which lets failure messages
// print it freely.
struct Outcome {
  Dispatch dispatch;
  std::optional<CommandReply> reply;

  bool ok() const { return reply && reply->has_value(); }
  Json value() const { return reply->value(); }
  std::string error() const {
    return reply && !reply->has_value() ? reply->error() : std::string("(no error)");
  }
};

// Runs one command to its end. The callback writes into the local outcome by reference, so for a
// started command the shell's loop is pumped until the reply is there. The check before pumping
// makes sure the reply did not arrive inside the dispatch itself.
Outcome call(TestApp& t, std::string_view name, std::string_view args = "{}") {
  Outcome outcome{Dispatch::NotFound, std::nullopt};
  outcome.dispatch =
      dispatch_command(t.app, name, args, [&](CommandReply reply) { outcome.reply = reply; });
  if (outcome.dispatch == Dispatch::Started) {
    EXPECT_FALSE(outcome.reply.has_value()) << "asynchronous replies come through the main loop";
    EXPECT_TRUE(t.shell.pump_until([&] { return outcome.reply.has_value(); }));
  }
  return outcome;
}

// The deadline is the present moment, so this asks whether a new configuration has already been
// announced and does not wait for one.
bool published(TestApp& t) {
  return t.config_rx.wait_until(std::chrono::steady_clock::now());
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Commands, SimpleQueries) {
  TestApp t(Config{{"a"}, "u", "p", 5, "pl"});
  struct Case {
    const char* name;
    const char* args;
    Json expected;
  };
  // Nothing has been saved yet, so get_config answers with empty defaults and not with the host
  // "a" that the app was built with: it reads the stored settings. The update version is JSON null
  // until one is set, as happens after the loop.
  const Case cases[] = {
      {"get_config", "{}",
       Json::parse(R"({"hosts":[],"username":"","password":"","interval":5,"lang":""})")},
      {"get_version", "{}", "2.0.0"},
      {"get_version", R"({"ignored":[1,2]})", "2.0.0"},
      {"get_update_version", "{}", nullptr},
      {"get_autostart", "{}", false},
  };
  for (const Case& c : cases) {
    const Outcome outcome = call(t, c.name, c.args);
    EXPECT_EQ(outcome.dispatch, Dispatch::Answered) << c.name;
    ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.error();
    EXPECT_EQ(outcome.value(), c.expected) << c.name;
  }
  t.state.update_version->set("2.1.0");
  EXPECT_EQ(call(t, "get_update_version").value(), "2.1.0");
  EXPECT_EQ(call(t, "no_such_command").dispatch, Dispatch::NotFound);
}

TEST(Commands, SaveWritesThenPublishes) {
  TestApp t(Config{});
  const Outcome saved =
      call(t, "save_config",
           R"({"config":{"hosts":["a.example",""],"username":"u","password":"p w","interval":0}})");
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved.value(), nullptr);
  // The blank host and the interval of 0 are stored just as sent, and the missing lang becomes an
  // empty string. The checks below look for this same record in the file, in the published value
  // and in the answer to get_config.
  const Config expected{{"a.example", ""}, "u", "p w", 0, ""};
  EXPECT_EQ(load_config(), expected);
  EXPECT_EQ(t.state.config_tx.current(), expected);
  EXPECT_TRUE(published(t));
  EXPECT_EQ(call(t, "get_config").value(), config_to_json(expected));
  EXPECT_TRUE(t.shell.events().empty()) << "saving leaves the tray labels alone";
}

TEST(Commands, BadArgumentsNeverReachTheCommand) {
  struct Case {
    const char* name;
    const char* args;
    const char* named;  // the argument the refusal must name
  };
  // Wrong here are a missing argument, a missing username, a negative or fractional interval, a
  // repeated key, and values of the wrong type. The repeated key makes the arguments as a whole
  // unacceptable, so only the command can be named. For set_tray_lang the lang is required, while
  // save_config does without it.
  const Case cases[] = {
      {"save_config", "{}", "config"},
      {"save_config", R"({"config":{"hosts":[],"password":"p","interval":5}})", "config"},
      {"save_config", R"({"config":{"hosts":[],"username":"u","password":"p","interval":-3}})",
       "config"},
      {"save_config", R"({"config":{"hosts":[],"username":"u","password":"p","interval":2.5}})",
       "config"},
      {"save_config",
       R"({"config":{"hosts":[],"username":"u","username":"u","password":"p","interval":2}})",
       "save_config"},
      {"set_autostart", "{}", "enabled"},
      {"set_autostart", R"({"enabled":"yes"})", "enabled"},
      {"set_tray_lang", R"({"lang":null})", "lang"},
      {"set_tray_lang", R"({})", "lang"},
  };
  for (const Case& c : cases) {
    // A fresh app starts with no settings file and no autostart entry, so finding either
    // afterwards would mean the command ran.
    TestApp t(Config{{"old"}, "u", "p", 5, "pl"});
    const Outcome outcome = call(t, c.name, c.args);
    ASSERT_FALSE(outcome.ok()) << c.name << " " << c.args;
    EXPECT_NE(outcome.error().find(c.named), std::string::npos) << outcome.error();
    EXPECT_NE(outcome.error().find(c.name), std::string::npos) << outcome.error();
    EXPECT_FALSE(std::filesystem::exists(t.home.settings_file())) << c.args;
    EXPECT_FALSE(std::filesystem::exists(t.autostart.entry())) << c.args;
    EXPECT_FALSE(published(t)) << c.args;
    EXPECT_TRUE(t.shell.events().empty()) << c.args;
  }
}

TEST(Commands, FailedWritesKeepFileRecordAndSchedulerAsTheyWere) {
  const Config before{{"old"}, "u", "p", 5, "pl"};
  for (const char* command : {"save_config", "set_tray_lang"}) {
    TestApp t(before);
    // The settings folder cannot be made: a file stands where it should be.
    std::filesystem::create_directories(t.home.path() / ".config");
    // With a plain file in the folder's place, writing the settings fails with the system's "Not a
    // directory", even for a user whom permissions would not stop.
    std::ofstream(t.home.path() / ".config/velmora-client") << "not a folder";
    const std::string args =
        std::string(command) == "save_config"
            ? R"({"config":{"hosts":["new"],"username":"n","password":"q","interval":9,"lang":"de"}})"
            : R"({"lang":"de"})";
    const Outcome outcome = call(t, command, args);
    ASSERT_FALSE(outcome.ok()) << command;
    EXPECT_NE(outcome.error().find("Not a directory"), std::string::npos) << outcome.error();
    // This holds only while the commands write before they publish: the scheduler must not run on
    // settings that a restart would lose.
    EXPECT_EQ(t.state.config_tx.current(), before) << command;
    EXPECT_FALSE(published(t)) << command;
    EXPECT_TRUE(t.shell.events().empty()) << command << ": the menu keeps its labels";
    EXPECT_EQ(file_text(t.home.path() / ".config/velmora-client"), "not a folder");
  }
}

TEST(Commands, SetTrayLangStoresAnyCodeAndRelabels) {
  for (const char* lang : {"fr", "zz", ""}) {
    TestApp t(Config{{"a"}, "u", "p", 7, "pl"});
    const Outcome outcome = call(t, "set_tray_lang", std::string(R"({"lang":")") + lang + "\"}");
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    // Only lang differs from the starting record; the hosts, login and interval must survive the
    // change. Neither the unknown code "zz" nor the empty one is refused.
    const Config expected{{"a"}, "u", "p", 7, lang};
    EXPECT_EQ(load_config(), expected);
    EXPECT_EQ(t.state.config_tx.current(), expected);
    EXPECT_TRUE(published(t));
    // Comparing the full event list also rules out a second relabel or a change of icon.
    const std::vector<RecordingShell::Event> relabelled{
        {RecordingShell::Event::Kind::Relabel, TrayStatus::Plain, lang}};
    EXPECT_EQ(t.shell.events(), relabelled);
  }
}

TEST(Commands, UpdateDnsNowAnswersLaterWithResultsOrTheRefusal) {
  struct Case {
    Config config;
    Json expected;
  };
  // Blank names are dropped before sending, so three entries give two results. A list of blanks
  // alone is still a success, with an empty array, unlike the missing password below, which is
  // refused before a request goes out.
  const Case cases[] = {
      {Config{{"a", " ", "b"}, "u", "p", 5, ""},
       Json::parse(R"([{"hostname":"a","ok":true,"fatal":false,"message":"good 192.0.2.1"},
                       {"hostname":"b","ok":true,"fatal":false,"message":"good 192.0.2.1"}])")},
      {Config{{" "}, "u", "p", 5, ""}, Json::array()},
  };
  for (const Case& c : cases) {
    TestApp t(c.config);
    const Outcome outcome = call(t, "update_dns_now");
    EXPECT_EQ(outcome.dispatch, Dispatch::Started);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome.value(), c.expected);
    // An update asked for by the page reports in its reply and leaves the tray untouched.
    EXPECT_TRUE(t.shell.events().empty());
  }
  TestApp t(Config{{"a"}, "u", "", 5, ""});
  EXPECT_EQ(call(t, "update_dns_now").error(), kNotConfigured);
  EXPECT_TRUE(t.update_requests().empty());
}

TEST(Commands, NetworkFailuresArriveInsideTheResults) {
  TestApp t(Config{{"a", "b"}, "u", "p", 5, ""});
  // Nothing listens on this port, so the connection fails. The command itself still succeeds, and
  // each of the two hosts carries its own failure.
  t.state.endpoints.update_url =
      "https://127.0.0.1:" + std::to_string(testing::closed_port()) + "/";
  const Outcome outcome = call(t, "update_dns_now");
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  ASSERT_EQ(outcome.value().size(), 2u);
  for (const auto& result : outcome.value()) {
    EXPECT_FALSE(result["ok"].get<bool>());
    EXPECT_NE(result["message"].get<std::string>().find("error sending request"),
              std::string::npos);
  }
}

TEST(Commands, LaunchAtLoginRoundTrip) {
  TestApp t(Config{});
  // Each value is repeated so that switching on what is on, or off what is off, is covered too;
  // the state is read back after every step.
  for (const bool enabled : {true, true, false, false, true}) {
    const Outcome set =
        call(t, "set_autostart", enabled ? R"({"enabled":true})" : R"({"enabled":false})");
    ASSERT_TRUE(set.ok()) << set.error();
    EXPECT_EQ(set.value(), nullptr);
    EXPECT_EQ(call(t, "get_autostart").value(), enabled);
  }
  // Deleting the entry behind the program's back shows that the answer comes from the disk and not
  // from the last value set.
  std::filesystem::remove(t.autostart.entry());
  EXPECT_EQ(call(t, "get_autostart").value(), false) << "removed by hand";

  // A facility error is passed on by set_autostart and read as off by get_autostart.
  std::filesystem::remove_all(t.autostart.entry().parent_path());
  // The folder's name is now taken by a plain file, so the entry cannot be written, and the error
  // has to name that path.
  std::ofstream(t.autostart.entry().parent_path()) << "a file where the folder should be";
  const Outcome failed = call(t, "set_autostart", R"({"enabled":true})");
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find(t.autostart.entry().parent_path().string()), std::string::npos)
      << failed.error();
  EXPECT_EQ(call(t, "get_autostart").value(), false);
}

}  // namespace
}  // namespace velmora
