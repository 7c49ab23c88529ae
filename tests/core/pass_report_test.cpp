// What a pass means, decided once: each reply (or failure to get one) gives a value, and the
// tray's picture and tooltip and velmora-update's lines all come from that value.
#include "core/pass_report.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/pass_lines.hpp"
#include "core/tray_texts.hpp"
#include "https_server.hpp"
#include "test_service.hpp"

namespace velmora {
namespace {

using testing::account;
using testing::make_test_client;
using testing::shared_loopback_identity;
using testing::TestHttpsServer;
using P = LinePriority;
using O = HostOutcome;

// One table row, built with designated initialisers, which must keep this declaration order. A
// member a row leaves out keeps its default, so silence means an ordinary pass: no fatal reply and
// no newer release known.
struct PassCase {
  const char* name;
  std::vector<std::string> hosts;
  std::string body;    // the service's reply
  bool newer = false;  // a newer release (2.1.0) is known when the pass ends
  // One entry for each name that is not blank, in the order of `hosts`. Its length is also the
  // expected number of results, so the two lists must stay parallel.
  std::vector<HostOutcome> outcomes;
  // Also picks the wording under test: a fatal row is rendered by refusal_line, the others by
  // pass_lines.
  bool fatal = false;                     // a scheduled pass then stops automatic updates
  TrayStatus status = TrayStatus::Plain;  // the tray's picture after it
  std::string tooltip;                    // and its tooltip
  std::vector<Line> lines;  // velmora-update's lines for it (a refusal's own line when fatal)
};

std::vector<PassCase> pass_cases() {
  return {
      {.name = "every name updated or unchanged",
       .hosts = {"a.example", "b.example"},
       .body = "good 192.0.2.1\r\nnochg 192.0.2.1\n",
       .outcomes = {O::Updated, O::Unchanged},
       .status = TrayStatus::Green,
       .tooltip = "Velmora: 2/2 OK",
       .lines = {{P::Info, "2 of 2 host names updated"}}},
      {.name = "one name: the tooltip is its reply line",
       .hosts = {"a.example"},
       .body = "nochg 192.0.2.1",
       .outcomes = {O::Unchanged},
       .status = TrayStatus::Green,
       .tooltip = "Velmora: nochg 192.0.2.1",
       .lines = {{P::Info, "1 of 1 host name updated"}}},
      {.name = "some names failing, each named with its reason",
       .hosts = {"a.example", "b.example", "c.example"},
       .body = "good 192.0.2.1\nnohost\n",
       .outcomes = {O::Updated, O::Rejected, O::NoReply},
       .status = TrayStatus::Amber,
       .tooltip = "Velmora: 1/3 OK (blad)",
       .lines = {{P::Warning, "1 of 3 host names updated"},
                 {P::Warning, "b.example: nohost \u2014 the service has no such host name"},
                 {P::Warning, "c.example: the service's reply had no line for it"}}},
      {.name = "codes the program does not know, and a blank line",
       .hosts = {"a.example", "b.example", "c.example"},
       .body = "Good\n\nweird stuff here\n",
       .outcomes = {O::Rejected, O::Rejected, O::Rejected},
       .status = TrayStatus::Red,
       .tooltip = "Velmora: 0/3 OK (blad)",
       .lines = {{P::Error, "0 of 3 host names updated"},
                 {P::Warning,
                  "a.example: the service answered \"Good\", which this program does not know"},
                 {P::Warning, "b.example: the service's reply line for it was blank"},
                 {P::Warning,
                  "c.example: the service answered \"weird stuff here\", which this "
                  "program does not know"}}},
      {.name = "a fatal reply on the second name stops with its description",
       .hosts = {"a.example", "b.example", "c.example"},
       .body = "good 192.0.2.1\nabuse\nbadauth\n",
       .outcomes = {O::Updated, O::Refused, O::Refused},
       .fatal = true,
       .status = TrayStatus::Red,
       .tooltip = "Velmora: konto zablokowane (abuse) \u2014 popraw ustawienia",
       .lines = {{P::Error,
                  "b.example: abuse \u2014 the service has blocked the account; "
                  "correct the settings"}}},
      {.name = "a newer release over a pass without a fatal reply",
       .hosts = {"a.example", "b.example"},
       .body = "good 192.0.2.1\ngood 192.0.2.1\n",
       .newer = true,
       .outcomes = {O::Updated, O::Updated},
       .status = TrayStatus::NewerRelease,
       .tooltip = "Dost\u0119pna nowsza wersja 2.1.0 \u2014 Velmora: 2/2 OK",
       .lines = {{P::Info, "2 of 2 host names updated"}}},
      {.name = "an empty body gives no line to any name",
       .hosts = {"a.example", "b.example"},
       .body = "",
       .outcomes = {O::NoReply, O::NoReply},
       .status = TrayStatus::Red,
       .tooltip = "Velmora: 0/2 OK (blad)",
       .lines = {{P::Error, "0 of 2 host names updated"},
                 {P::Warning, "a.example: the service's reply had no line for it"},
                 {P::Warning, "b.example: the service's reply had no line for it"}}},
      {.name = "only blank names: nothing sent",
       .hosts = {" ", ""},
       .body = "good",
       .outcomes = {},
       .status = TrayStatus::Red,
       .tooltip = "Velmora: brak hostow",
       .lines = {{P::Error, "no host name to update: every entry of `hosts` is blank"}}},
  };
}

// Sends every row through a real HTTPS exchange, then compares each rendering of the one resulting
// PassEnd. The row's name is attached to every check, since a failure inside the loop would
// otherwise not say which reply caused it.
TEST(PassReport, EachReplyGivesOneValueAndItsRenderings) {
  for (const PassCase& c : pass_cases()) {
    // The status is 200 for each row, so the differences between rows come from the body alone.
    // The row of blank names never uses its "good": it expects no outcome at all.
    TestHttpsServer server(shared_loopback_identity(), TestHttpsServer::reply(200, c.body));
    auto client = make_test_client();
    PassEnd end;
    end.report = run_pass(*client, account(c.hosts), server.url());
    // run_pass only reports; whether updates stop is derived here from the presence of a fatal
    // result. It must be set before tray_view, which picks the "popraw ustawienia" tooltip for a
    // stopped pass.
    end.stopped = end.report.first_fatal() != nullptr;
    if (c.newer) end.newer_release = "2.1.0";
    EXPECT_EQ(end.report.outcomes, c.outcomes) << c.name;
    // Results and outcomes are read by the same index, so a difference in length would attach a
    // reason to the wrong name.
    EXPECT_EQ(end.report.results.size(), c.outcomes.size()) << c.name;
    EXPECT_EQ(end.stopped, c.fatal) << c.name;
    // A reply came back, or nothing was sent, so no row may leave a transport error. Those are
    // covered by TransportFailuresInWords.
    EXPECT_TRUE(end.report.transport.empty()) << c.name;
    // The tray's texts are those it always showed: the same list through the old functions.
    EXPECT_EQ(tray_view(end), (TrayView{c.status, c.tooltip})) << c.name;
    // summary_status and format_tooltip see the result list alone. They cannot know of a stop or a
    // newer release, so the comparison holds only for rows with neither.
    if (!c.fatal && !c.newer) {
      EXPECT_EQ(tray_view(end),
                (TrayView{summary_status(end.report.results), format_tooltip(end.report.results)}))
          << c.name;
    }
    // A refusal replaces the whole list by a single line: for "good, abuse, badauth" it names
    // b.example and gives no count. The advice passed in becomes the end of that line. The empty
    // secrets mean nothing is masked, so the texts can be compared literally.
    const std::vector<Line> lines =
        c.fatal ? std::vector{refusal_line(end.report, "correct the settings", {})}
                : pass_lines(end.report, {});
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

// For a pass from the tray menu the tooltip is nullopt rather than an empty text: the picture
// turns amber and no tooltip is given.
TEST(PassReport, APassThatBeganShowsAmberAndOnlyTheSchedulerSaysSo) {
  EXPECT_EQ(tray_view_began(PassKind::Scheduled),
            (TrayView{TrayStatus::Amber, std::string(kTooltipUpdating)}));
  EXPECT_EQ(tray_view_began(PassKind::TrayMenu), (TrayView{TrayStatus::Amber, std::nullopt}));
}

// Transport failures: the reason in words comes from the kind, with the client's cause.
TEST(PassLines, TransportFailuresInWords) {
  // `family` comes last with a default because only the NoRoute rows need it; there it selects
  // "IPv6" or "IPv4" in the reason.
  struct Case {
    TransportFailure kind;
    std::string cause;
    std::string reason;
    IpFamily family = IpFamily::Any;
  };
  // The cause normally follows the words in parentheses, and an empty cause leaves the parentheses
  // out, as in the Cut row. Timeout is different: its "15 s" comes from the 15000 ms stored in
  // HttpError below, not from the 15001 in the cause.
  const Case cases[] = {
      {TransportFailure::NoRoute, "Failed to connect to update.example port 443",
       "no IPv6 route (Failed to connect to update.example port 443)", IpFamily::Ipv6},
      {TransportFailure::NoRoute, "Could not resolve host: update.example",
       "no IPv4 route (Could not resolve host: update.example)", IpFamily::Ipv4},
      {TransportFailure::Timeout, "Operation timed out after 15001 milliseconds",
       "the service did not answer (timeout after 15 s)"},
      {TransportFailure::Connect, "Failed to connect to 127.0.0.1 port 9",
       "no connection to the service (Failed to connect to 127.0.0.1 port 9)"},
      {TransportFailure::Resolve, "Could not resolve host: update.example",
       "the service's address could not be looked up (Could not resolve host: update.example)"},
      {TransportFailure::Tls, "SSL certificate problem: certificate has expired",
       "the secure connection to the service failed (SSL certificate problem: certificate has "
       "expired)"},
      {TransportFailure::Cut, "", "the connection broke before the reply came"},
      {TransportFailure::Garbled, "Received HTTP/0.9 when not allowed",
       "the service's reply was not HTTP (Received HTTP/0.9 when not allowed)"},
      // A refused redirect quotes where the service sent it, which may hold the password.
      {TransportFailure::Redirect,
       "redirect to another host or port refused (https://sEcr3t.example)",
       "the service's redirect was not followed"},
  };
  // The redirect row's cause contains this secret. The expected reason has no masked remainder of
  // it, so the cause must be dropped whole.
  Secrets secrets;
  secrets.add("sEcr3t");
  for (const Case& c : cases) {
    PassReport report;
    // The result's own text is the same vague sentence in every row. None of the expected reasons
    // contains it, which shows that the wording is taken from the transport error.
    report.results = {{"a.example", false, false, "error sending request for url (…)"}};
    report.outcomes = {HostOutcome::Unreachable};
    report.transport = {HttpError{c.kind, "error sending request for url (…)", c.cause,
                                  std::chrono::milliseconds(15000), c.family}};
    EXPECT_EQ(host_reason(report, 0, secrets), c.reason);
    EXPECT_EQ(pass_lines(report, secrets).at(1).text, "a.example: " + c.reason);
  }
}

// Of 25 names h0 succeeds and h1 to h24 fail. Twenty of those 24 are listed, which leaves 4 for
// the closing line.
TEST(PassLines, AtMostTwentyFailedNamesAndACount) {
  PassReport report;
  for (int i = 0; i < 25; ++i) {
    report.results.push_back({"h" + std::to_string(i), i == 0, false, i == 0 ? "good" : "nohost"});
    report.outcomes.push_back(i == 0 ? HostOutcome::Updated : HostOutcome::Rejected);
  }
  const std::vector<Line> lines = pass_lines(report, {});
  // Summary, listed names and closing count: 1 + 20 + 1 = 22 lines. This has to be an ASSERT,
  // because the checks below index into the list.
  ASSERT_EQ(lines.size(), 1 + kFailedNamesShown + 1);
  EXPECT_EQ(lines.front().text, "1 of 25 host names updated");
  EXPECT_EQ(lines[1].text, "h1: nohost \u2014 the service has no such host name");
  // As the summary takes index 0, name hN stands at index N and the last one listed is h20. The
  // colon is part of the comparison so that the number must end there.
  EXPECT_EQ(lines[kFailedNamesShown].text.substr(0, 4), "h20:");
  EXPECT_EQ(lines.back(), (Line{LinePriority::Warning, "\u2026 and 4 more"}));
}

// The running version is taken from kAppVersion, so the expected text stays right when that
// constant changes.
TEST(PassLines, ANewerReleaseNamesBothVersionsAndWhereToGetIt) {
  EXPECT_EQ(newer_release_line("2.1.0", "https://velmora.example/download"),
            (Line{LinePriority::Notice, "a newer release, 2.1.0, is available (this is " +
                                            std::string(kAppVersion) +
                                            "): https://velmora.example/download"}));
}

}  // namespace
}  // namespace velmora
