/*
 * Runs the page's commands by name with JSON arguments, then checks the reply and the traces left
 * behind: the settings file, the current and published configuration, the launch-at-login entry
 * and the tray events. Tests go through `call`, which pumps the main loop when a reply is due
 * later, so an Outcome can be read at once. The checks with the service down return a description
 * of the first mismatch instead of asserting. That lets the same check run in the test's process
 * or in a memory-bounded child, which reports through its exit code and stderr.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>

#include "core/page_commands.hpp"
#include "core/scheduler.hpp"
#include "core/update.hpp"
#include "sanitized.hpp"
#include "test_service.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::RecordingShell;
using testing::TestApp;
using Json = nlohmann::ordered_json;

// `reply` stays empty when the callback did not run, as for an unknown command, which differs from
// a reply that carries an error.
struct Outcome {
  Dispatch dispatch;
  std::optional<CommandReply> reply;

  bool ok() const { return reply && reply->has_value(); }
  // Needs a reply that holds a value: the optional is dereferenced without a check, so test ok()
  // first where failure is possible.
  Json value() const { return reply->value(); }
  // Gives "(no error)" both for a success and for no reply at all, so a test that expects a
  // refusal fails on the text rather than on an empty optional.
  std::string error() const {
    return reply && !reply->has_value() ? reply->error() : std::string("(no error)");
  }
};

// The callback writes into the local `outcome`, so the function has to wait for the reply before
// it returns. An immediate answer is already there when dispatch_command comes back; for Started,
// the reply must not have arrived yet and is fetched by pumping the loop.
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

bool published(TestApp& t) {
  // A deadline of now turns the wait into a poll, so a test that expects nothing to be published
  // loses no time.
  return t.config_rx.wait_until(std::chrono::steady_clock::now());
}

// A file that cannot be opened reads as an empty string. The stream-buffer iterators keep white
// space, so the text is exact.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Commands, SimpleQueries) {
  // The app starts with a host and a password, yet get_config below must answer with defaults: its
  // answer does not come from this configuration, and nothing has been saved yet.
  TestApp t(Config{{"a"}, "u", "p", 5, "pl"});
  struct Case {
    const char* name;
    const char* args;
    Json expected;
  };
  const Case cases[] = {
      {"get_config", "{}",
       Json::parse(R"({"hosts":[],"username":"","password":"","interval":5,"lang":"",)"
                   R"("address_family":"auto"})")},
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
  // The version query answers null until a version is set, as the table above shows; from then on
  // it answers with the text.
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
  // Saving keeps the blank host and the interval of 0 as sent, and the omitted `lang` becomes
  // empty. The same value must then be found in the file, in the current record and in
  // get_config's answer.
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
  // `named` is usually the argument at fault. For the object that repeats "username" it is the
  // command itself, so that refusal need not name an argument.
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
    // A fresh app for each row, so a trace left by one refusal cannot be mistaken for another's.
    TestApp t(Config{{"old"}, "u", "p", 5, "pl"});
    const Outcome outcome = call(t, c.name, c.args);
    ASSERT_FALSE(outcome.ok()) << c.name << " " << c.args;
    EXPECT_NE(outcome.error().find(c.named), std::string::npos) << outcome.error();
    EXPECT_NE(outcome.error().find(c.name), std::string::npos) << outcome.error();
    // A refusal must come before any effect: no settings file, no login entry, nothing published
    // and no tray event.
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
    // The parent folder is made first, since opening a stream creates no folders. The temporary
    // stream closes at the end of this statement, so the blocking file is complete before the
    // command runs.
    std::ofstream(t.home.path() / ".config/velmora-client") << "not a folder";
    const std::string args =
        std::string(command) == "save_config"
            ? R"({"config":{"hosts":["new"],"username":"n","password":"q","interval":9,"lang":"de"}})"
            : R"({"lang":"de"})";
    const Outcome outcome = call(t, command, args);
    ASSERT_FALSE(outcome.ok()) << command;
    EXPECT_NE(outcome.error().find("Not a directory"), std::string::npos) << outcome.error();
    // The write has to succeed before the record changes. Were the order reversed, the scheduler
    // would work with settings that are lost at the next start.
    EXPECT_EQ(t.state.config_tx.current(), before) << command;
    EXPECT_FALSE(published(t)) << command;
    EXPECT_TRUE(t.shell.events().empty()) << command << ": the menu keeps its labels";
    EXPECT_EQ(file_text(t.home.path() / ".config/velmora-client"), "not a folder");
  }
}

TEST(Commands, SetTrayLangStoresAnyCodeAndRelabels) {
  // An unknown code and an empty one are stored just like a real one; the command does not check
  // them against a list.
  for (const char* lang : {"fr", "zz", ""}) {
    TestApp t(Config{{"a"}, "u", "p", 7, "pl"});
    const Outcome outcome = call(t, "set_tray_lang", std::string(R"({"lang":")") + lang + "\"}");
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    // Only the language differs from the starting configuration. The hosts, user name and password
    // must be in the file as well, so the whole record is written and not the language alone.
    const Config expected{{"a"}, "u", "p", 7, lang};
    EXPECT_EQ(load_config(), expected);
    EXPECT_EQ(t.state.config_tx.current(), expected);
    EXPECT_TRUE(published(t));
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
  // The blank name between a and b is dropped and gets no entry. With blanks only, the answer is
  // an empty array, which is a success and not a refusal.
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
    EXPECT_TRUE(t.shell.events().empty());
  }
  // An empty password is refused as not configured, and the refusal must come before any request
  // is sent.
  TestApp t(Config{{"a"}, "u", "", 5, ""});
  EXPECT_EQ(call(t, "update_dns_now").error(), kNotConfigured);
  EXPECT_TRUE(t.update_requests().empty());
}

// With `shown` false, `url_whole` and `answer_limit` are not looked at. A shown row must set
// `answer_limit`, as its default of 0 would fail every answer. `peak_growth_limit` counts only in
// the bounded process.
struct ServiceDownCase {
  const char* name;
  std::vector<std::string> hosts;
  bool shown = true;                // else refused as too large, by a refusal that names the count
  bool url_whole = true;            // else cut, and ending in an ellipsis
  std::size_t answer_limit = 0;     // the page's whole answer, as the channel carries it, in bytes
  bool in_bounded_process = false;  // a build that repeats the whole URL per name needs gigabytes
  std::size_t peak_growth_limit = 0;  // when set: the most the answer may add to the peak memory
};

std::vector<std::string> numbered_names(std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) names.push_back("h" + std::to_string(i) + ".example");
  return names;
}

// What is wrong with the page's answer and the tooltip for the case, or nothing.
std::string check_service_down(const ServiceDownCase& c) {
  TestApp t(Config{c.hosts, "u", "p", 5, ""});
  // The endpoint is replaced before any command runs, so the page's update and the tray's both
  // fail to send. The expected URL is built from the prepared names, as blanks do not belong in
  // it.
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(testing::closed_port()) + "/";
  t.state.endpoints.update_url = endpoint;
  const std::string url = build_update_url(endpoint, prepare_hosts(c.hosts));
  const std::string opening = "error sending request for url (";
  const std::string ellipsis = "\u2026): ";
  // The whole URL, or a start of it (a few thousand bytes at most, a hundred at least) and "…".
  const auto quotes_the_url = [&](const std::string& message) {
    // The closing "): " right after the URL proves that nothing was cut from it or added to it.
    if (c.url_whole) return message.starts_with(opening + url + "): ");
    const std::size_t end = message.find(ellipsis);
    if (end == std::string::npos || !message.starts_with(opening)) return false;
    // `end` is where the ellipsis starts, so `shown` counts just the URL bytes before it. They
    // must match the URL's beginning and be fewer than its full length, otherwise the ellipsis
    // would claim a cut that was not made.
    const std::size_t shown = end - opening.size();
    return shown >= 100 && shown <= kUrlShownInErrors && shown < url.size() &&
           message.compare(opening.size(), shown, url, 0, shown) == 0;
  };

  const Outcome outcome = call(t, "update_dns_now");
  const std::vector<std::string> names = prepare_hosts(c.hosts);
  if (!c.shown) {
    // The count is that of the prepared names. The comparison stops at the opening bracket, which
    // leaves the rest of the refusal free to vary.
    const std::string refusal =
        "results for " + std::to_string(names.size()) + " host names are too large to show (";
    if (outcome.ok()) return "an answer of " + std::to_string(outcome.value().dump().size());
    return outcome.error().starts_with(refusal) ? "" : "the refusal " + outcome.error();
  }
  if (!outcome.ok()) return "no answer: " + outcome.error();
  const Json& answer = outcome.value();
  const std::size_t length = answer.dump().size();
  if (length > c.answer_limit) {
    return "an answer of " + std::to_string(length) + " bytes, over " +
           std::to_string(c.answer_limit);
  }
  // The number of entries is checked before entry 0 is read below.
  if (answer.size() != names.size()) return "answers for " + std::to_string(answer.size());
  const std::string message = answer[0]["message"].get<std::string>();
  if (!quotes_the_url(message)) return "the message " + message.substr(0, 300);
  if (message.size() > kUrlShownInErrors + 512)
    return "a message of " + std::to_string(message.size());
  // Every entry repeats the same message, so its length is multiplied by the number of names. With
  // 20,000 names and a limit of 32 MiB, an entry may take about 1,677 bytes on average.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Json expected = {
        {"hostname", names[i]}, {"ok", false}, {"fatal", false}, {"message", message}};
    if (answer[i] != expected) return "the answer for " + names[i] + ": " + answer[i].dump();
  }

  // The tray's update: the same text, from the same place (the cause may differ in timing).
  t.shell.clear();
  tray_update_now(t.app);
  const auto events = t.shell.events();
  if (events.empty()) return "no tooltip";
  const std::string& tooltip = events.back().text;
  // For one name the tooltip is compared up to and including "): ", leaving out the cause. For two
  // names it must begin "Velmora: 0/2 OK (blad)".
  const std::string expected_tooltip =
      names.size() == 1 ? "Velmora: " + message.substr(0, message.find("): ") + 3)
                        : "Velmora: 0/" + std::to_string(names.size()) + " OK (blad)";
  if (!tooltip.starts_with(expected_tooltip) ||
      (names.size() == 1 && !quotes_the_url(tooltip.substr(9)))) {
    return "the tooltip " + tooltip.substr(0, 300);
  }
  return "";
}

// In a process of its own whose memory is bounded, so that a broken build fails fast rather
// than taking the machine's memory.
// A figure of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::size_t status_bytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The figures are in kB: "VmRSS:    2048 kB" gives 2048 * 1024 = 2,097,152. stoul skips the
    // leading blanks and stops before the unit.
    if (line.starts_with(key + ":")) return std::stoul(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

[[noreturn]] void check_in_bounded_process(const ServiceDownCase& c) {
  // The address sanitizer reserves far more address space than it uses, so a limit on it would
  // break such builds. The limit is 4 GiB, and the cast keeps the shift from overflowing an int.
  if (!VELMORA_SANITIZED) {
    constexpr rlim_t kLimit = rlim_t{4} << 30;
    const rlimit address_space{kLimit, kLimit};
    ::setrlimit(RLIMIT_AS, &address_space);
  }
  // The peak starts again from what the process holds now (the names, made by the parent).
  std::ofstream("/proc/self/clear_refs") << "5";
  // Read after the reset above, so that both figures start from the same point.
  const std::size_t before = status_bytes("VmRSS");
  std::string wrong = check_service_down(c);
  // The subtraction is unsigned, so the smaller of the two figures is taken off: with 60 MiB
  // before and a reported peak of 58 MiB, the growth is 0 rather than a huge number.
  const std::size_t growth = status_bytes("VmHWM") - std::min(before, status_bytes("VmHWM"));
  if (wrong.empty() && c.peak_growth_limit != 0 && growth > c.peak_growth_limit) {
    wrong = "a peak of " + std::to_string(growth >> 20) + " MiB over the start";
  }
  std::fprintf(stderr, "%s: %s\n", c.name, wrong.empty() ? "answer within bounds" : wrong.c_str());
  // Ends the child at once, without static destructors or a return into the test. The line above
  // is already out, as stderr is not buffered.
  std::_Exit(wrong.empty() ? 0 : 1);
}

TEST(Commands, UpdateNowWithTheServiceDownAnswersWithinBoundsForAnyNumberOfNames) {
  const std::size_t kMiB = std::size_t{1} << 20;
  const ServiceDownCase cases[] = {
      {.name = "two names",
       .hosts = {"a.example", "b.example"},
       .url_whole = true,
       .answer_limit = kMiB},
      {.name = "a hundred names",
       .hosts = numbered_names(100),
       .url_whole = true,
       .answer_limit = kMiB},
      {.name = "one very long name, in the tooltip too",
       .hosts = {std::string(10000, 'n') + ".example"},
       .url_whole = false,
       .answer_limit = kMiB},
      {.name = "a thousand names",
       .hosts = numbered_names(1000),
       .url_whole = false,
       .answer_limit = 8 * kMiB},
      // 20,000 names made a 6 GB answer, 50 times what D-Bus carries.
      {.name = "twenty thousand names",
       .hosts = numbered_names(20000),
       .url_whole = false,
       .answer_limit = 32 * kMiB,
       .in_bounded_process = true},
      // Every name has its entry: at some count the list alone is too long for one message.
      {.name = "four hundred thousand names",
       .hosts = numbered_names(400000),
       .shown = false,
       .in_bounded_process = true,
       // The refusal comes before the answer is built: no more than the pass's own needs.
       .peak_growth_limit = 100 * kMiB},
  };
  for (const ServiceDownCase& c : cases) {
    if (!c.in_bounded_process) {
      EXPECT_EQ(check_service_down(c), "") << c.name;
      continue;
    }
    // The refusal's size is near its limit only by a margin that the sanitizers' slower
    // transfers (other times in the error texts) could eat; the plain build checks it.
    if (VELMORA_SANITIZED && !c.shown) continue;
    // In this style the child runs the test binary afresh instead of going on from a fork, so it
    // does not inherit a process whose other threads have vanished.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both the exit code and the text on stderr must match, so a child that ends early with code 0
    // does not pass.
    EXPECT_EXIT(check_in_bounded_process(c), ::testing::ExitedWithCode(0), "answer within bounds")
        << c.name;
  }
}

TEST(Commands, LaunchAtLoginRoundTrip) {
  TestApp t(Config{});
  // Each state is set twice in a row, since enabling what is on and disabling what is off must
  // succeed too. The last value is true, which leaves an entry to be removed by hand.
  for (const bool enabled : {true, true, false, false, true}) {
    const Outcome set =
        call(t, "set_autostart", enabled ? R"({"enabled":true})" : R"({"enabled":false})");
    ASSERT_TRUE(set.ok()) << set.error();
    EXPECT_EQ(set.value(), nullptr);
    EXPECT_EQ(call(t, "get_autostart").value(), enabled);
  }
  std::filesystem::remove(t.autostart.entry());
  EXPECT_EQ(call(t, "get_autostart").value(), false) << "removed by hand";

  // A facility error is passed on by set_autostart and read as off by get_autostart.
  std::filesystem::remove_all(t.autostart.entry().parent_path());
  // With a file in place of the folder the entry cannot be written, and the error must contain
  // that path.
  std::ofstream(t.autostart.entry().parent_path()) << "a file where the folder should be";
  const Outcome failed = call(t, "set_autostart", R"({"enabled":true})");
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find(t.autostart.entry().parent_path().string()), std::string::npos)
      << failed.error();
  EXPECT_EQ(call(t, "get_autostart").value(), false);
}

}  // namespace
}  // namespace velmora
