// What the program does on its own at start and on each tray action and system event, through
// the object a desktop shell drives: a recording shell, a real HTTPS stand-in of the service.
#include "core/application.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "test_service.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::RecordingShell;
using Event = RecordingShell::Event;
using Kind = Event::Kind;

Config complete(std::vector<std::string> hosts, std::string login = "user") {
  return Config{std::move(hosts), std::move(login), "pass", 60, ""};
}

std::size_t count_kind(const std::vector<Event>& events, Kind kind) {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(),
                                                [kind](const Event& e) { return e.kind == kind; }));
}

// The first pass's four events: updating, then the outcome.
bool pass_reported(const std::vector<Event>& events) {
  return events.size() >= 4;
}

std::vector<std::string> split_names(const std::string& list) {
  std::vector<std::string> names;
  for (std::size_t start = 0;;) {
    const std::size_t comma = list.find(',', start);
    names.push_back(list.substr(start, comma - start));
    if (comma == std::string::npos) return names;
    start = comma + 1;
  }
}

// Polls a condition that the shell's events do not signal (the service's requests).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// An Application as the tray builds it, with the service and the manifest on one loopback
// server. The service refuses the login while `refuse_login` is set, else every name is good;
// the manifest is never valid, so no newer-release state mixes in.
class Started {
 public:
  explicit Started(Config settings, Timing timing = {1h, 24h, 50ms})
      : server(testing::shared_loopback_identity(),
               [this](const httplib::Request& request, httplib::Response& response) {
                 if (request.path != "/") {
                   response.status = 404;
                   return;
                 }
                 std::string body = "badauth";
                 if (!refuse_login) {
                   body.clear();
                   for (const auto& name : split_names(request.get_param_value("hostname")))
                     body += "good 192.0.2.1 " + name + "\n";
                 }
                 response.set_content(body, "text/plain");
               }) {
    Application::Options options{.endpoints = {.update_url = server.url(),
                                               .manifest_url = server.url("/client/version.json"),
                                               .download_url = "https://example.invalid/download",
                                               .service_domain = "example.invalid"},
                                 .trust_roots = testing::shared_test_ca().cert_pem(),
                                 .timing = timing};
    auto created =
        Application::create(shell, std::move(options), launch_at_login(), std::move(settings));
    if (!created) throw std::runtime_error(created.error());
    application = std::move(*created);
  }

  LaunchAtLogin launch_at_login() const {
    return {LaunchAtLogin::Kind::XdgAutostart, home.path() / "autostart.desktop", "/bin/true"};
  }

  std::vector<testing::SeenRequest> updates() const {
    auto seen = server.requests();
    std::erase_if(seen, [](const testing::SeenRequest& r) { return !r.target.starts_with("/?"); });
    return seen;
  }

  std::atomic<bool> refuse_login = false;
  // Declared so that the application, and with it its threads, ends before the service.
  testing::TempHome home;
  testing::TestHttpsServer server;
  RecordingShell shell;
  std::unique_ptr<Application> application;
};

TEST(ApplicationStart, ShowsTheWindowOnlyWhenNoHostNameIsStored) {
  struct Case {
    const char* name;
    Config settings;
    bool window;
    bool pass;  // the first pass reports on the tray
    std::size_t requests;
  };
  const Case cases[] = {
      {.name = "nothing stored", .settings = {}, .window = true, .pass = false, .requests = 0},
      {.name = "names without a login",
       .settings = complete({"a"}, ""),
       .window = false,
       .pass = false,
       .requests = 0},
      // Only the number of entries counts: the pass finds nothing to send and says so.
      {.name = "one blank entry",
       .settings = complete({""}),
       .window = false,
       .pass = true,
       .requests = 0},
      {.name = "names and a login",
       .settings = complete({"a"}),
       .window = false,
       .pass = true,
       .requests = 1},
  };
  for (const Case& c : cases) {
    Started t(c.settings);
    EXPECT_EQ(t.application->initial_settings(), c.settings) << c.name;
    EXPECT_TRUE(t.shell.events().empty()) << c.name << ": acted before start";
    t.application->start();
    t.application->start();  // a second start is no second window or scheduler
    if (c.pass) {
      ASSERT_TRUE(t.shell.wait_for(pass_reported)) << c.name;
    } else {
      EXPECT_FALSE(t.shell.wait_for(pass_reported, 700ms)) << c.name;
    }
    const auto events = t.shell.events();
    EXPECT_EQ(count_kind(events, Kind::Show), c.window ? 1u : 0u) << c.name;
    if (c.window) {
      EXPECT_EQ(events.front().kind, Kind::Show) << c.name << ": shown first";
    }
    EXPECT_EQ(count_kind(events, Kind::Icon), c.pass ? 2u : 0u) << c.name;
    EXPECT_EQ(t.updates().size(), c.requests) << c.name;
    // The release check runs from the start whatever is stored, and leaves the tray alone.
    EXPECT_TRUE(eventually([&] { return t.server.requests().size() > c.requests; })) << c.name;
  }
}

TEST(ApplicationStart, RefusesToStartWithoutTrustRoots) {
  RecordingShell shell;
  testing::TempHome home;
  auto created = Application::create(
      shell, {.endpoints = {}, .trust_roots = "", .timing = {}},
      {LaunchAtLogin::Kind::XdgAutostart, home.path() / "autostart.desktop", "/bin/true"},
      complete({"a"}));
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().starts_with("failed to build HTTP client: ")) << created.error();
  EXPECT_TRUE(shell.events().empty());
}

TEST(ApplicationActions, MenuItemsRunThroughTheMainLoopAndAClickShowsTheWindow) {
  struct Case {
    const char* name;
    std::function<void(Application&)> act;
    bool through_main_loop;  // nothing happens until the shell's main loop runs
    std::vector<Event> expected;
    std::size_t requests;  // in addition to the first pass
  };
  const Case cases[] = {
      {.name = "Settings",
       .act = [](Application& a) { a.choose(MenuItem::Settings); },
       .through_main_loop = true,
       .expected = {{Kind::Show, {}, {}}},
       .requests = 0},
      {.name = "Update now",
       .act = [](Application& a) { a.choose(MenuItem::Update); },
       .through_main_loop = true,
       .expected = {RecordingShell::icon(TrayStatus::Amber),
                    RecordingShell::icon(TrayStatus::Green),
                    RecordingShell::tooltip("Velmora: good 192.0.2.1 a")},
       .requests = 1},
      {.name = "Quit",
       .act = [](Application& a) { a.choose(MenuItem::Quit); },
       .through_main_loop = true,
       .expected = {{Kind::Quit, {}, {}}},
       .requests = 0},
      {.name = "a click on the icon",
       .act = [](Application& a) { a.activate(); },
       .through_main_loop = false,
       .expected = {{Kind::Show, {}, {}}},
       .requests = 0},
  };
  for (const Case& c : cases) {
    Started t(complete({"a"}));
    t.application->start();
    ASSERT_TRUE(t.shell.wait_for(pass_reported)) << c.name;
    t.shell.clear();
    c.act(*t.application);
    if (c.through_main_loop) {
      EXPECT_FALSE(t.shell.wait_for([](const auto& e) { return !e.empty(); }, 300ms))
          << c.name << ": ran inside the menu's own handler";
      const std::size_t wanted = c.expected.size();
      ASSERT_TRUE(t.shell.pump_until([&] { return t.shell.events().size() >= wanted; })) << c.name;
    }
    EXPECT_EQ(t.shell.events(), c.expected) << c.name;
    EXPECT_TRUE(eventually([&] { return t.updates().size() == 1 + c.requests; })) << c.name;
  }
}

TEST(ApplicationEvents, AWakeUpAsksForOnePassAMinute) {
  struct Case {
    const char* name;
    Config settings;
    std::chrono::milliseconds minute;
    std::size_t requests;  // after the wake-up, the first pass included
  };
  const Case cases[] = {
      {.name = "last pass over a minute ago",
       .settings = complete({"a"}),
       .minute = 200ms,
       .requests = 2},
      {.name = "last pass within the minute",
       .settings = complete({"a"}),
       .minute = 1h,
       .requests = 1},
      {.name = "nothing stored", .settings = {}, .minute = 200ms, .requests = 0},
  };
  for (const Case& c : cases) {
    // The interval is 60 minutes of the test's length: no pass comes on its own.
    Started t(c.settings, {c.minute, 24h, 50ms});
    t.application->start();
    if (c.requests > 0) {
      ASSERT_TRUE(eventually([&] { return t.updates().size() == 1; })) << c.name;
    }
    std::this_thread::sleep_for(300ms);
    t.application->wake_up();
    t.application->wake_up();  // events come in bursts; one pass answers them all
    if (c.requests > 1) {
      EXPECT_TRUE(eventually([&] { return t.updates().size() >= c.requests; })) << c.name;
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(t.updates().size(), c.requests) << c.name;
  }
}

TEST(ApplicationEvents, SettingsFromElsewhereEndAStopAndRunAPassAtOnce) {
  Started t(complete({"a"}, "wrong"));
  t.refuse_login = true;
  t.application->start();
  ASSERT_TRUE(
      t.shell.wait_for([](const auto& events) { return count_kind(events, Kind::Notify) == 1; }));
  t.application->wake_up();  // stopped: a wake-up sends nothing
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(t.updates().size(), 1u);

  t.refuse_login = false;
  t.shell.clear();
  t.application->use_settings(complete({"a", "b"}, "right"));
  ASSERT_TRUE(
      t.shell.wait_for([](const auto& events) { return count_kind(events, Kind::Tooltip) == 2; }));
  const auto events = t.shell.events();
  EXPECT_EQ(events.front().kind, Kind::Withdraw);
  EXPECT_EQ(events.back(), RecordingShell::tooltip("Velmora: 2/2 OK"));
  const auto seen = t.updates();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].hostname_param, "a,b");
}

TEST(ApplicationEvents, OneUpdateOnTheCallingThreadWithTheLatestSettings) {
  Started t(complete({"a"}));
  t.application->use_settings(complete({"a", "b"}));
  const auto results = t.application->update_once().results;
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1], (HostResult{"b", true, false, "good 192.0.2.1 b"}));
  EXPECT_EQ(t.updates().size(), 1u);
  EXPECT_TRUE(t.shell.events().empty()) << "the tray is the scheduler's, not this update's";
}

}  // namespace
}  // namespace velmora
