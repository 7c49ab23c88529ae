// The HTTPS client: which roots it trusts, how it follows redirects, and how it keeps, shares
// and drops connections.
#include "core/http_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "core/update.hpp"
#include "https_server.hpp"
#include "test_service.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::account;
using testing::make_test_client;
using testing::RawTlsServer;
using testing::shared_loopback_identity;
using testing::shared_test_ca;
using testing::TestHttpsServer;

// Each sign takes three bytes in UTF-8, so cutting a text of them at an arbitrary byte can split a
// character.
std::string euro_signs(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "\u20ac";
  return text;
}

// Each row makes one update and checks three things: the message, how many requests reached home
// with their credentials, and that none reached the other server.
TEST(Redirects, FollowedToTenHopsOverHttpsAndOnlyWithinTheHostAndPort) {
  // "elsewhere" is the same stand-in reached by another host name or port: a reply from there
  // does not come from the host the request (and its credentials) was made for.
  TestHttpsServer elsewhere(shared_loopback_identity(),
                            TestHttpsServer::reply(200, "good elsewhere"));
  const std::string other_name = "https://localhost:" + std::to_string(elsewhere.port());
  const std::string other_port = "https://127.0.0.1:" + std::to_string(elsewhere.port());
  // Nothing listens there, so a client that tried the connection would report that failure instead
  // of the refusal the row expects.
  const std::string closed = "https://127.0.0.1:" + std::to_string(testing::closed_port());
  // Declared before the server because the handler captures it by reference, and filled in
  // afterwards, when the port is known.
  std::string home_origin;
  TestHttpsServer home(shared_loopback_identity(),
                       [&](const httplib::Request& request, httplib::Response& res) {
                         // The redirect carries a body of its own, which must not turn up as the
                         // message of an update.
                         const auto redirect = [&](const std::string& to) {
                           res.set_redirect(to, 302);
                           res.set_content("moved, not a reply line\n", "text/plain");
                         };
                         const std::string& path = request.path;
                         // Counts down to "/hop/0", which falls through to the final reply.
                         // "/hop/2" goes to "/hop/1" and then "/hop/0": two redirects and three
                         // requests.
                         if (path.starts_with("/hop/") && path != "/hop/0") {
                           redirect("/hop/" + std::to_string(std::stoi(path.substr(5)) - 1));
                         } else if (path == "/loop") {
                           // The query is not part of the path the handler compares, so the
                           // follow-up lands here again without end.
                           redirect("/loop?again");
                         } else if (path == "/plain") {
                           redirect("http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/");
                         } else if (path == "/same-origin") {
                           // An absolute address with the same scheme, host and port as the first
                           // request, which must be followed like a relative one.
                           redirect(home_origin + "/hop/0");
                         } else if (path == "/other-name") {
                           redirect(other_name + "/");
                         } else if (path == "/other-port") {
                           // The target has a query, while the expected error names no more than
                           // the origin, so neither path nor query may appear there.
                           redirect(other_port + "/?hostname=a");
                         } else if (path == "/closed-port") {
                           redirect(closed + "/");
                         } else if (path == "/long-name") {
                           // Named in the error text only in part, cut at a character's start.
                           redirect("https://" + euro_signs(1000) + ".example/");
                         } else if (path == "/away-after-a-hop") {
                           // The first hop stays at home and is followed, the second leaves. The
                           // error still names the address the update began with, not the one that
                           // sent the refused redirect.
                           redirect("/other-name");
                         } else {
                           res.set_content("good home", "text/plain");
                         }
                       });
  home_origin = "https://127.0.0.1:" + std::to_string(home.port());
  struct Case {
    const char* path;
    std::string message;  // exact, or with `cause_from_libcurl` the start of a failure
    // Set where the rest of the text is libcurl's own wording, so the test compares no more than
    // the part before it.
    bool cause_from_libcurl = false;
    std::size_t home_requests = 0;
  };
  const std::string basic = "Basic dXNlcjpwYXNz";
  // Builds the whole expected text: the first address with the query the update adds, then the
  // refused origin.
  const auto refused = [&](const char* path, const std::string& origin) {
    return "error following redirect for url (" + home.url(path) +
           "?hostname=a): redirect to another host or port refused (" + origin + ")";
  };
  // Ten redirects are the limit: "/hop/10" needs exactly ten and makes 11 requests, while
  // "/hop/11" also makes 11 and fails at the next redirect. In the long name an 83rd sign would
  // end at byte 8 + 249 = 257, one past the limit.
  const Case cases[] = {
      {.path = "/hop/2", .message = "good home", .home_requests = 3},
      {.path = "/hop/10", .message = "good home", .home_requests = 11},
      {.path = "/same-origin", .message = "good home", .home_requests = 2},
      {.path = "/hop/11",
       .message = "error following redirect for url (",
       .cause_from_libcurl = true,
       .home_requests = 11},
      {.path = "/loop",
       .message = "error following redirect for url (",
       .cause_from_libcurl = true,
       .home_requests = 11},
      {.path = "/plain",
       .message = "error following redirect for url (",
       .cause_from_libcurl = true,
       .home_requests = 1},
      {.path = "/other-name", .message = refused("/other-name", other_name), .home_requests = 1},
      {.path = "/other-port", .message = refused("/other-port", other_port), .home_requests = 1},
      {.path = "/closed-port", .message = refused("/closed-port", closed), .home_requests = 1},
      // 8 bytes, then 82 euro signs of 3: the last whole character within 256 bytes.
      {.path = "/long-name",
       .message = refused("/long-name", "https://" + euro_signs(82) + "\u2026"),
       .home_requests = 1},
      {.path = "/away-after-a-hop",
       .message = refused("/away-after-a-hop", other_name),
       .home_requests = 2},
  };
  auto client = make_test_client();
  // The server's list of requests grows over all rows, so each row counts from where the one
  // before it ended.
  std::size_t home_seen = 0;
  for (const Case& c : cases) {
    const std::string endpoint = home.url(c.path);
    const auto results = update_hosts(*client, account({"a"}), endpoint);
    ASSERT_EQ(results.size(), 1u);
    const std::string& message = results[0].message;
    if (c.cause_from_libcurl) {
      EXPECT_TRUE(message.starts_with(c.message + endpoint + "?hostname=a): "))
          << c.path << ": " << message;
    } else {
      EXPECT_EQ(message, c.message) << c.path;
    }
    const auto at_home = home.requests();
    // Fatal, since a wrong count would shift the starting point for the rows after it.
    ASSERT_EQ(at_home.size() - home_seen, c.home_requests) << c.path;
    for (std::size_t i = home_seen; i < at_home.size(); ++i) {
      // Follow-up requests within the same origin must carry the credentials too, not just the
      // first.
      EXPECT_EQ(at_home[i].authorization, basic) << c.path << " hop " << i - home_seen;
    }
    // Refusing must happen before the other host is contacted; discarding its reply afterwards
    // would not be enough.
    EXPECT_TRUE(elsewhere.requests().empty()) << c.path << ": asked another host";
    home_seen = at_home.size();
  }
}

TEST(HttpClient, TrustsEveryRootOfTheBundleAndNothingElse) {
  const testing::TestCa first("First Root"), last("Last Root"), outsider("Not Built In");
  // The roots come first, in the middle and last, with an extra line break after the first, so a
  // reader that stops early fails one of the rows.
  const std::string bundle =
      first.cert_pem() + "\n" + shared_test_ca().cert_pem() + last.cert_pem();
  struct Case {
    const testing::TestCa* issuer;
    bool trusted;
  };
  const Case cases[] = {
      {.issuer = &first, .trusted = true},
      {.issuer = &shared_test_ca(), .trusted = true},
      {.issuer = &last, .trusted = true},
      {.issuer = &outsider, .trusted = false},
  };
  for (const Case& c : cases) {
    // The certificate is for the loopback address in every row, so the issuer is the one thing
    // that differs.
    TestHttpsServer server(c.issuer->issue_for_loopback(), TestHttpsServer::reply(200, "good"));
    auto client = make_test_client(bundle);  // gone before the server, which then stops at once
    const auto results = update_hosts(*client, account({"a"}), server.url());
    EXPECT_EQ(results.at(0).ok, c.trusted) << results[0].message;
  }
}

TEST(HttpClient, ClosesAnIdleConnectionWhenItsTimeIsUp) {
  // The server leaves the connection open after its reply, and Content-Length tells the client
  // where the body ends, so the closing has to come from the client.
  RawTlsServer server(shared_loopback_identity(),
                      "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ngood",
                      /*close_after=*/false);
  auto client = make_test_client(shared_test_ca().cert_pem(), 5s, 1s);
  // Gives the error text in place of the body on failure, so a failed comparison shows the cause.
  const auto fetch = [&] {
    const HttpResult outcome = client->get({server.url(), "t", {}}).get();
    return outcome ? outcome->body : outcome.error().text;
  };
  ASSERT_EQ(fetch(), "good");
  // Closed by the client without another transfer to prompt it, well before this bound.
  EXPECT_TRUE(server.wait_for_client_close(8s));
  EXPECT_EQ(fetch(), "good");
  // The second fetch had to open a new connection, since the first was closed while idle.
  EXPECT_EQ(server.connections(), 2);
}

TEST(HttpClient, RunsRequestsConcurrently) {
  // Each handler waits until all requests have arrived; a client that sends them one after
  // another would leave the first handler waiting until its bounded wait gives up.
  constexpr std::size_t kRequests = 4;
  // The shared state is declared before the server and so outlives it, as the handlers use it by
  // reference.
  std::mutex lock;
  std::condition_variable arrived;
  std::size_t count = 0;
  TestHttpsServer server(
      shared_loopback_identity(), [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock guard(lock);
        ++count;
        arrived.notify_all();
        // Waiting releases the lock, which lets the other handlers in to raise the count. The
        // fourth finds the condition met at once, and its notification wakes the rest.
        const bool all =
            arrived.wait_for(guard, std::chrono::seconds(4), [&] { return count >= kRequests; });
        res.set_content(all ? "together" : "alone", "text/plain");
      });
  auto client = make_test_client();
  std::vector<std::future<HttpResult>> pending;
  // All requests are started before the first result is waited for; waiting inside this loop would
  // send them one by one.
  for (std::size_t i = 0; i < kRequests; ++i)
    pending.push_back(client->get({server.url(), "t", {}}));
  for (auto& result : pending) {
    const HttpResult outcome = result.get();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
    EXPECT_EQ(outcome->body, "together");
  }
}

TEST(HttpClient, ReusesConnectionsAndDropsIdleOnes) {
  // The server keeps connections longer than the client, so only the client decides to drop.
  TestHttpsServer server(shared_loopback_identity(), TestHttpsServer::reply(200, "good"),
                         std::chrono::seconds(30));
  auto client = make_test_client(shared_test_ca().cert_pem(), std::chrono::seconds(5),
                                 std::chrono::seconds(3));
  const auto fetch = [&] { return client->get({server.url(), "t", {}}).get(); };
  fetch();
  fetch();
  // Longer than the client's 3 seconds of idle time and far shorter than the server's 30, so the
  // client is the one to drop the connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  fetch();
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  // The client's port identifies the connection: the same port means it was reused, a different
  // one that a new one was opened.
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port) << "a warm connection is reused";
  EXPECT_NE(seen[1].remote_port, seen[2].remote_port) << "an idle connection is closed";
}

TEST(HttpClient, RefusesToBeBuiltWithoutRoots) {
  // create reports a refusal through its result, so there is no client to send a request with when
  // it fails.
  auto built = HttpClient::create({"", std::chrono::seconds(1), std::chrono::seconds(1)});
  ASSERT_FALSE(built.has_value());
}

}  // namespace
}  // namespace velmora
