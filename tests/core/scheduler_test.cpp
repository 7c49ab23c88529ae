#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <future>

#include "core/page_commands.hpp"
#include "core/scheduler.hpp"
#include "core/tray_texts.hpp"
#include "test_service.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::RecordingShell;
using testing::TestApp;
using Event = RecordingShell::Event;

Config complete(std::vector<std::string> hosts, std::uint64_t interval = 60) {
  return Config{std::move(hosts), "user", "pass", interval, ""};
}

// The Authorization header for "login:password".
std::string basic(const std::string& credentials) {
  std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(credentials.data()),
                                     static_cast<int>(credentials.size()));
  encoded.resize(static_cast<std::size_t>(length));
  return "Basic " + encoded;
}

std::size_t count_icon(const std::vector<Event>& events, TrayStatus status) {
  return std::count(events.begin(), events.end(), RecordingShell::icon(status));
}

TEST(UpdateLoop, FirstPassRunsAtOnceAndReportsItsResults) {
  TestApp t(complete({"a.example"}));
  std::jthread loop = start_update_loop(t.app, std::move(t.config_rx));
  ASSERT_TRUE(t.shell.wait_for([](const auto& e) { return e.size() >= 4; }));
  const std::vector<Event> expected{
      RecordingShell::icon(TrayStatus::Amber),
      RecordingShell::tooltip("Velmora: aktualizowanie..."),
      RecordingShell::icon(TrayStatus::Green),
      RecordingShell::tooltip("Velmora: good 192.0.2.1"),
  };
  EXPECT_EQ(t.shell.events(), expected);
  ASSERT_EQ(t.update_requests().size(), 1u);
  EXPECT_EQ(t.update_requests()[0].hostname_param, "a.example");
}

TEST(UpdateLoop, DelayRunsFromTheEndOfEachPass) {
  // The service takes 300 ms to answer; a delay counted from the start of a pass would make
  // the gap between requests shorter than answer time plus delay.
  struct Case {
    std::uint64_t interval;
    std::chrono::milliseconds delay;
  };
  const Case cases[] = {{0, 400ms}, {1, 400ms}, {3, 1200ms}};
  constexpr auto answer_time = 300ms;
  for (const Case& c : cases) {
    TestApp t(complete({"a"}, c.interval), Timing{400ms, 24h});
    t.set_reply_delay(answer_time);
    std::jthread loop = start_update_loop(t.app, std::move(t.config_rx));
    ASSERT_TRUE(t.wait_for_requests(3, 10s)) << "interval " << c.interval;
    // Arrivals are stamped by the service before it answers, so answer time plus delay is a
    // true lower bound of each gap.
    const auto starts = t.update_arrivals();
    for (std::size_t i = 1; i < starts.size(); ++i) {
      const auto gap = starts[i] - starts[i - 1];
      EXPECT_GE(gap, answer_time + c.delay) << "interval " << c.interval;
      EXPECT_LT(gap, (answer_time + c.delay) * 2 + 1s) << "interval " << c.interval;
    }
  }
}

TEST(UpdateLoop, PublicationWhileSleepingStartsAPassAtOnceWithTheNewRecord) {
  TestApp t(complete({"a"}, 30), Timing{1s, 24h});  // a 30 s sleep
  std::jthread loop = start_update_loop(t.app, std::move(t.config_rx));
  ASSERT_TRUE(t.shell.wait_for([](const auto& e) { return e.size() >= 4; }));
  t.state.config_tx.publish(complete({"b"}, 30));
  ASSERT_TRUE(t.wait_for_requests(2, 3s)) << "the sleep must end at the publication";
  EXPECT_EQ(t.update_requests()[1].hostname_param, "b");
}

TEST(UpdateLoop, TwoPublicationsDuringAPassGiveExactlyOneMorePass) {
  TestApp t(complete({"a"}, 30), Timing{1s, 24h});
  t.hold_requests();
  std::jthread loop = start_update_loop(t.app, std::move(t.config_rx));
  ASSERT_TRUE(t.wait_for_requests(1));
  t.state.config_tx.publish(complete({"b"}, 30));
  t.state.config_tx.publish(complete({"c"}, 30));
  t.release();
  ASSERT_TRUE(t.wait_for_requests(2));
  EXPECT_FALSE(t.wait_for_requests(3, 1500ms)) << "the two publications end one wait only";
  const auto requests = t.update_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].hostname_param, "c");
}

TEST(UpdateLoop, FatalReplySuspendsUntilSettingsArePublishedAgain) {
  TestApp t(complete({"a", "b", "c"}, 0), Timing{200ms, 24h});  // would run every 200 ms
  t.script_reply("good\nbadauth\ngood\n");
  std::jthread loop = start_update_loop(t.app, std::move(t.config_rx));
  const std::string tooltip = "Velmora: bledne dane logowania \u2014 popraw ustawienia";
  ASSERT_TRUE(t.shell.wait_for([](const auto& e) { return e.size() >= 5; }));
  const auto events = t.shell.events();
  EXPECT_EQ(events[2], RecordingShell::icon(TrayStatus::Red));
  EXPECT_EQ(events[3], RecordingShell::tooltip(tooltip));
  EXPECT_EQ(events[4], (Event{Event::Kind::Notify, TrayStatus::Plain, tooltip}))
      << "one notification that updates stopped, with the tooltip's text";
  t.state.config_tx.nudge();  // a wake-up from suspend changes nothing while suspended
  EXPECT_FALSE(t.wait_for_requests(2, 1s)) << "suspended: nothing may be sent";
  EXPECT_EQ(t.shell.events().size(), 5u) << "one notification per suspension";

  // A change of language alone publishes the record and resumes at once.
  std::optional<CommandReply> reply;
  dispatch_command(t.app, "set_tray_lang", R"({"lang":"de"})", [&](CommandReply r) { reply = r; });
  ASSERT_TRUE(reply && reply->has_value());
  ASSERT_TRUE(t.wait_for_requests(2, 2s));
  ASSERT_TRUE(t.shell.wait_for([](const auto& e) {
    return std::count(e.begin(), e.end(), Event{Event::Kind::Withdraw, TrayStatus::Plain, {}}) == 1;
  })) << "the notification is withdrawn when updates resume";
}

TEST(UpdateLoop, WakeUpsAskForOnePassAMinuteWhenUpdatesCanRun) {
  // A minute lasts 600 ms here and the interval is an hour of those, so every pass after the
  // first comes from a nudge.
  struct Case {
    const char* name;
    Config config;
    const char* first_reply;
    std::chrono::milliseconds before_nudges;  // after the first pass ended
    int nudges;
    std::size_t requests;
  };
  const Case cases[] = {
      {.name = "a burst after a minute gives one pass",
       .config = complete({"a"}),
       .first_reply = "good",
       .before_nudges = 700ms,
       .nudges = 20,
       .requests = 2},
      {.name = "less than a minute after a pass gives none",
       .config = complete({"a"}),
       .first_reply = "good",
       .before_nudges = 0ms,
       .nudges = 3,
       .requests = 1},
      {.name = "suspended by a fatal reply",
       .config = complete({"a"}),
       .first_reply = "badauth",
       .before_nudges = 700ms,
       .nudges = 3,
       .requests = 1},
      {.name = "no login set",
       .config = Config{{"a"}, "", "pass", 60, ""},
       .first_reply = "good",
       .before_nudges = 700ms,
       .nudges = 3,
       .requests = 0},
  };
  for (const Case& c : cases) {
    TestApp t(c.config, Timing{600ms, 24h, 150ms});
    t.script_reply(c.first_reply);
    std::jthread loop = start_update_loop(t.app, std::move(t.config_rx));
    if (c.requests > 0) {
      ASSERT_TRUE(t.shell.wait_for([](const auto& e) { return e.size() >= 4; })) << c.name;
    }
    std::this_thread::sleep_for(c.before_nudges);
    for (int i = 0; i < c.nudges; ++i) {
      t.state.config_tx.nudge();
      std::this_thread::sleep_for(10ms);
    }
    if (c.requests > 1) {
      EXPECT_TRUE(t.wait_for_requests(c.requests, 3s)) << c.name;
    }
    EXPECT_FALSE(t.wait_for_requests(c.requests + 1, 1s)) << c.name;
    EXPECT_EQ(t.update_requests().size(), c.requests) << c.name;
  }
}

// The settings file read again (velmora-update's SIGHUP) is not a save: it asks for a pass only
// when what a request sends changed or to leave a stop, and never for more than one extra pass
// a minute, however often it comes.
TEST(UpdateLoop, SettingsReadAgainRunAPassOnlyForAChangeAndAtMostOneAMinute) {
  constexpr auto kMinute = 600ms;
  struct Case {
    const char* name;
    const char* first_reply;
    int reloads;
    Config (*reread)(int i);  // the settings the i-th reading gives
    std::size_t requests;
    std::chrono::milliseconds least_gap;  // between the first two requests
    std::size_t withdrawals;              // stops ended
    const char* last_credentials;
    bool first_alone = false;  // the loop takes the first reading before the others come
  };
  const Case cases[] = {
      {.name = "unchanged settings read a thousand times",
       .first_reply = "good",
       .reloads = 1000,
       .reread = [](int) { return complete({"a"}); },
       .requests = 1,
       .least_gap = 0ms,
       .withdrawals = 0,
       .last_credentials = "user:pass"},
      {.name = "a password changed at every reading within the minute",
       .first_reply = "good",
       .reloads = 200,
       .reread =
           [](int i) {
             Config changed = complete({"a"});
             changed.password = "pass" + std::to_string(i);
             return changed;
           },
       .requests = 2,
       .least_gap = kMinute - 100ms,  // counted from the first pass's start, before it arrived
       .withdrawals = 0,
       .last_credentials = "user:pass199"},
      {.name = "the same settings end a stop after a refused login",
       .first_reply = "badauth",
       .reloads = 50,
       .reread = [](int) { return complete({"a"}); },
       .requests = 2,
       .least_gap = kMinute - 100ms,
       .withdrawals = 1,
       .last_credentials = "user:pass"},
      {.name = "the same settings read again after the stop ended keep its pass",
       .first_reply = "badauth",
       .reloads = 3,
       .reread = [](int) { return complete({"a"}); },
       .requests = 2,
       .least_gap = kMinute - 100ms,
       .withdrawals = 1,
       .last_credentials = "user:pass",
       .first_alone = true},
      {.name = "the address family changed: the records of another family need a pass",
       .first_reply = "good",
       .reloads = 1,
       .reread =
           [](int) {
             Config changed = complete({"a"});
             changed.address_family = AddressFamily::Ipv4;
             return changed;
           },
       .requests = 2,
       .least_gap = kMinute - 100ms,
       .withdrawals = 0,
       .last_credentials = "user:pass"},
      {.name = "only the interval changed: it counts from the last pass",
       .first_reply = "good",
       .reloads = 1,
       .reread = [](int) { return complete({"a"}, 2); },
       .requests = 2,
       .least_gap = 2 * kMinute,
       .withdrawals = 0,
       .last_credentials = "user:pass"},
  };
  for (const Case& c : cases) {
    TestApp t(complete({"a"}), Timing{kMinute, 24h, 150ms});
    t.script_reply(c.first_reply);
    std::jthread loop = start_update_loop(t.app, std::move(t.config_rx));
    ASSERT_TRUE(t.shell.wait_for([](const auto& e) { return e.size() >= 4; })) << c.name;
    for (int i = 0; i < c.reloads; ++i) {
      t.state.config_tx.reload(c.reread(i));
      if (c.first_alone && i == 0) {
        ASSERT_TRUE(t.shell.wait_for([](const auto& e) {
          return std::any_of(e.begin(), e.end(),
                             [](const Event& x) { return x.kind == Event::Kind::Withdraw; });
        })) << c.name;
      }
    }
    if (c.requests > 1) {
      ASSERT_TRUE(t.wait_for_requests(c.requests, 8s)) << c.name;
    }
    // Less than the rate of extra passes and than the shortest interval here.
    EXPECT_FALSE(t.wait_for_requests(c.requests + 1, kMinute)) << c.name;
    const auto requests = t.update_requests();
    ASSERT_EQ(requests.size(), c.requests) << c.name;
    EXPECT_EQ(requests.back().authorization, basic(c.last_credentials)) << c.name;
    if (c.requests > 1) {
      const auto arrivals = t.update_arrivals();
      EXPECT_GE(arrivals[1] - arrivals[0], c.least_gap) << c.name;
    }
    const auto events = t.shell.events();
    EXPECT_EQ(static_cast<std::size_t>(
                  std::count_if(events.begin(), events.end(),
                                [](const Event& e) { return e.kind == Event::Kind::Withdraw; })),
              c.withdrawals)
        << c.name;
  }
}

// A pass that failed on the way to the service is tried again soon, 1, 2, 4… minutes on, never
// later than the interval; the service's own answers keep the interval, and a refusal stops.
TEST(UpdateLoop, APassThatFailedOnTheWayIsTriedAgainSoon) {
  constexpr auto kMinute = 200ms;
  struct Case {
    const char* name;
    std::uint64_t interval;
    std::vector<std::string> replies;
    std::size_t requests;  // within the watch below
    std::vector<std::chrono::milliseconds> least_gaps;
    std::vector<std::chrono::milliseconds> most_gaps;
    // With both, a pass is two requests at once; the IPv6 one cannot reach this stand-in on
    // 127.0.0.1 and fails on the way (no IPv6 route), the IPv4 one takes its replies.
    AddressFamily family = AddressFamily::Auto;
  };
  const std::string cut = TestApp::kCutReply;
  const Case cases[] = {
      {.name = "failure, failure, success: 1 then 2 minutes, then the interval",
       .interval = 60,
       .replies = {cut, cut, "good"},
       .requests = 3,
       .least_gaps = {kMinute, 2 * kMinute},
       .most_gaps = {4 * kMinute, 5 * kMinute}},
      {.name = "never later than the interval",
       .interval = 2,
       .replies = {cut, cut, cut},
       .requests = 4,
       .least_gaps = {kMinute, 2 * kMinute, 2 * kMinute},
       .most_gaps = {4 * kMinute, 5 * kMinute, 5 * kMinute}},
      {.name = "an answer of the service keeps the interval",
       .interval = 60,
       .replies = {"911"},
       .requests = 1,
       .least_gaps = {},
       .most_gaps = {}},
      {.name = "a refusal stops",
       .interval = 60,
       .replies = {"badauth"},
       .requests = 1,
       .least_gaps = {},
       .most_gaps = {}},
      {.name = "one family failing on the way is tried again soon",
       .interval = 60,
       .replies = {"good", "good", "good", "good"},
       .requests = 4,  // an interval of an hour would leave it at 1
       .least_gaps = {kMinute, 2 * kMinute, 4 * kMinute},
       .most_gaps = {4 * kMinute, 5 * kMinute, 7 * kMinute},
       .family = AddressFamily::Both},
  };
  for (const Case& c : cases) {
    Config settings = complete({"a"}, c.interval);
    settings.address_family = c.family;
    TestApp t(settings, Timing{kMinute, 24h, 50ms});
    for (const std::string& reply : c.replies) t.script_reply(reply);
    std::jthread loop = start_update_loop(t.app, std::move(t.config_rx));
    ASSERT_TRUE(t.wait_for_requests(c.requests, 10s)) << c.name;
    if (c.family == AddressFamily::Both) {
      // Every pass failed on its IPv6 half, so the retries go on, 1, 2, 4… minutes apart.
      for (const PassEnd& pass : t.shell.passes()) {
        EXPECT_TRUE(pass.report.transport_failed()) << c.name;
        EXPECT_EQ(pass.report.results.size(), 2U) << c.name;
      }
    } else if (c.interval >= 60) {
      // Well past the longest retry here, well short of an interval of 60 minutes (a short
      // interval goes on by itself).
      EXPECT_FALSE(t.wait_for_requests(c.requests + 1, 8 * kMinute)) << c.name;
      EXPECT_EQ(t.update_arrivals().size(), c.requests) << c.name;
    }
    const auto arrivals = t.update_arrivals();
    ASSERT_GE(arrivals.size(), c.requests) << c.name;
    for (std::size_t i = 0; i < c.least_gaps.size(); ++i) {
      const auto gap = arrivals[i + 1] - arrivals[i];
      EXPECT_GE(gap, c.least_gaps[i]) << c.name << ", gap " << i;
      EXPECT_LE(gap, c.most_gaps[i]) << c.name << ", gap " << i;
    }
  }
}

TEST(UpdateLoop, FatalCodeOfTheFirstFatalResultNamesTheTooltip) {
  struct Case {
    const char* body;
    const char* tooltip;
    // With both, the other family's request gets "good" for each name: the refusal over one
    // family stops the updates all the same.
    AddressFamily family = AddressFamily::Auto;
  };
  const Case cases[] = {
      {"abuse\nbadauth\n", "Velmora: konto zablokowane (abuse) \u2014 popraw ustawienia"},
      {"good\nbadagent  extra\n", "Velmora: niedozwolony klient \u2014 popraw ustawienia"},
      {"good\nbadauth\n", "Velmora: bledne dane logowania \u2014 popraw ustawienia",
       AddressFamily::Both},
  };
  for (const Case& c : cases) {
    Config settings = complete({"a", "b"});
    settings.address_family = c.family;
    TestApp t(settings);
    t.script_reply(c.body);
    std::jthread loop = start_update_loop(t.app, std::move(t.config_rx));
    ASSERT_TRUE(t.shell.wait_for([](const auto& e) { return e.size() >= 4; }));
    EXPECT_EQ(t.shell.events()[3], RecordingShell::tooltip(c.tooltip)) << c.body;
  }
}

TEST(UpdateLoop, IncompleteSettingsWaitWithoutTouchingTheTray) {
  TestApp t(Config{{"a"}, "", "pass", 0, ""});
  std::jthread loop = start_update_loop(t.app, std::move(t.config_rx));
  EXPECT_FALSE(t.wait_for_requests(1, 700ms));
  EXPECT_TRUE(t.shell.events().empty());

  // The tray cycle does not need a login.
  tray_update_now(t.app);
  ASSERT_EQ(t.update_requests().size(), 1u);
  EXPECT_EQ(t.shell.events().front(), RecordingShell::icon(TrayStatus::Amber));
  EXPECT_EQ(t.shell.events().back(), RecordingShell::tooltip("Velmora: good 192.0.2.1"));

  // Completing the settings wakes the scheduler.
  t.state.config_tx.publish(complete({"a"}));
  EXPECT_TRUE(t.wait_for_requests(2, 2s));
}

TEST(UpdateLoop, BlankOnlyHostsShowRedWithoutARequest) {
  TestApp t(complete({" ", ""}));
  std::jthread loop = start_update_loop(t.app, std::move(t.config_rx));
  ASSERT_TRUE(t.shell.wait_for([](const auto& e) { return e.size() >= 4; }));
  EXPECT_EQ(t.shell.events()[2], RecordingShell::icon(TrayStatus::Red));
  EXPECT_EQ(t.shell.events()[3], RecordingShell::tooltip("Velmora: brak hostow"));
  EXPECT_TRUE(t.update_requests().empty());
}

TEST(UpdateLoop, NewerReleaseShowsAfterAPassWithoutFatalResults) {
  TestApp t(complete({"a", "b"}));
  t.state.update_version->set("2.1.0");
  std::jthread loop = start_update_loop(t.app, std::move(t.config_rx));
  ASSERT_TRUE(t.shell.wait_for([](const auto& e) { return e.size() >= 4; }));
  const auto events = t.shell.events();
  EXPECT_EQ(events[2], RecordingShell::icon(TrayStatus::NewerRelease));
  EXPECT_EQ(events[3],
            RecordingShell::tooltip("Dost\u0119pna nowsza wersja 2.1.0 \u2014 Velmora: 2/2 OK"));

  // A tray cycle afterwards shows the plain status again.
  tray_update_now(t.app);
  EXPECT_EQ(t.shell.events().back(), RecordingShell::tooltip("Velmora: 2/2 OK"));
  EXPECT_EQ(count_icon(t.shell.events(), TrayStatus::NewerRelease), 1u);
}

TEST(TrayUpdate, EmptyHostListChangesNothing) {
  TestApp t(complete({}));
  tray_update_now(t.app);
  EXPECT_TRUE(t.shell.events().empty());
  EXPECT_TRUE(t.update_requests().empty());
}

TEST(TrayUpdate, FatalResultsAreJustNotOk) {
  TestApp t(Config{{"a", "b"}, "user", "", 5, ""});
  t.script_reply("good\nbadauth\n");
  tray_update_now(t.app);
  const auto events = t.shell.events();
  const std::vector<Event> expected{RecordingShell::icon(TrayStatus::Amber),
                                    RecordingShell::icon(TrayStatus::Amber),
                                    RecordingShell::tooltip("Velmora: 1/2 OK (blad)")};
  EXPECT_EQ(events, expected);
  EXPECT_EQ(t.update_requests().at(0).authorization, "Basic dXNlcjo=") << "empty password sent";
}

TEST(PageUpdate, RefusesIncompleteSettingsAndReturnsResultsOtherwise) {
  struct Case {
    Config config;
    bool refused;
    std::size_t results;
  };
  const Case cases[] = {
      {Config{{}, "u", "p", 5, ""}, true, 0},
      {Config{{"a"}, "", "p", 5, ""}, true, 0},
      {Config{{"a"}, "u", "", 5, ""}, true, 0},
      {Config{{" ", ""}, "u", "p", 5, ""}, false, 0},
      {Config{{"a", "b"}, "u", "p", 5, ""}, false, 2},
  };
  for (const Case& c : cases) {
    TestApp t(c.config);
    const auto outcome = page_update(t.app);
    ASSERT_EQ(!outcome.has_value(), c.refused);
    if (c.refused) {
      EXPECT_EQ(outcome.error(), kNotConfigured);
      EXPECT_TRUE(t.update_requests().empty());
    } else {
      EXPECT_EQ(outcome->results.size(), c.results);
    }
    EXPECT_TRUE(t.shell.events().empty()) << "the page cycle never touches the tray";
  }
}

TEST(Cycles, PageAndTrayCyclesNeverWaitForEachOther) {
  struct Case {
    const char* name;
    std::size_t page;
    std::size_t tray;
  };
  constexpr Case cases[] = {
      {.name = "three page cycles", .page = 3, .tray = 0},
      {.name = "page and tray cycles", .page = 2, .tray = 2},
      {.name = "five tray cycles", .page = 0, .tray = 5},
  };
  for (const Case& c : cases) {
    TestApp t(complete({"a"}));
    t.hold_requests();
    std::vector<std::optional<CommandReply>> replies(c.page);
    for (std::size_t i = 0; i < c.page; ++i) {
      dispatch_command(t.app, "update_dns_now", "{}",
                       [&replies, i](CommandReply reply) { replies[i] = std::move(reply); });
    }
    for (std::size_t i = 0; i < c.tray; ++i) t.workers.submit([&t] { tray_update_now(t.app); });
    // The service holds every request it gets, so none of the cycles can end before the last
    // one arrives: all of them at the service means all of them at once. The wait stays below
    // the client's 5 s time-out, which would free a held cycle's thread for a queued one.
    EXPECT_TRUE(t.wait_for_requests(c.page + c.tray, 4s)) << c.name;
    EXPECT_EQ(t.update_requests().size(), c.page + c.tray) << c.name;
    t.release();
    EXPECT_TRUE(t.shell.pump_until([&] {
      return std::all_of(replies.begin(), replies.end(), [](const auto& r) { return r; });
    })) << c.name;
    EXPECT_TRUE(t.shell.wait_for([&](const auto& e) {
      return count_icon(e, TrayStatus::Green) == c.tray;
    })) << c.name;
  }
}

}  // namespace
}  // namespace velmora
