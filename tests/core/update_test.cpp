#include "core/update.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "https_server.hpp"
#include "test_service.hpp"

namespace velmora {
namespace {

using testing::CertificateAndKey;
using testing::SeenRequest;
using testing::TestCa;
using testing::TestHttpsServer;

const TestCa& test_ca() {
  return testing::shared_test_ca();
}
const CertificateAndKey& loopback_identity() {
  return testing::shared_loopback_identity();
}

using testing::account;
using testing::make_test_client;

// How each line reads is tested directly (interpret_reply_test.cpp); these are what only a
// real reply shows: the status never decides, and the body is decoded on the way.
TEST(UpdateHosts, ReadsTheBodyWhateverTheStatus) {
  struct ReplyCase {
    const char* name;
    std::vector<std::string> hosts;
    int status;
    std::string body;
    std::vector<HostResult> expected;
  };
  const ReplyCase cases[] = {
      {.name = "badauth with status 401",
       .hosts = {"a"},
       .status = 401,
       .body = "badauth",
       .expected = {{"a", false, true, "badauth"}}},
      {.name = "error status with a good body",
       .hosts = {"a"},
       .status = 500,
       .body = "good",
       .expected = {{"a", true, false, "good"}}},
      {.name = "invalid UTF-8 is replaced, blank names are not sent",
       .hosts = {" a ", "", "b"},
       .status = 200,
       .body = "good \xff\r\nnochg",
       .expected = {{"a", true, false, "good \xEF\xBF\xBD"}, {"b", true, false, "nochg"}}},
  };
  for (const ReplyCase& c : cases) {
    TestHttpsServer server(loopback_identity(), TestHttpsServer::reply(c.status, c.body));
    auto client = make_test_client();  // gone before the server, which then stops at once
    EXPECT_EQ(update_hosts(*client, account(c.hosts), server.url()), c.expected) << c.name;
    EXPECT_EQ(server.requests().size(), 1u) << c.name;
  }
}

TEST(UpdateHosts, SendsOneEscapedQueryWithAuthAndUserAgent) {
  struct RequestCase {
    std::vector<std::string> hosts;
    std::string password;
    std::string target;
    std::string hostname_param;
    std::string authorization;
  };
  const RequestCase cases[] = {
      {{" a.example ", "", "b.example"},
       "pass",
       "/?hostname=a.example,b.example",
       "a.example,b.example",
       "Basic dXNlcjpwYXNz"},
      // Characters that would add a parameter or end the query travel as part of the name.
      {{"a&b=c", "d#e", "f g"},
       "",
       "/?hostname=a%26b%3Dc,d%23e,f%20g",
       "a&b=c,d#e,f g",
       "Basic dXNlcjo="},
  };
  for (const RequestCase& c : cases) {
    TestHttpsServer server(loopback_identity(), TestHttpsServer::reply(200, "good\ngood\ngood\n"));
    auto client = make_test_client();
    update_hosts(*client, account(c.hosts, "user", c.password), server.url());
    const std::vector<SeenRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, c.target);
    EXPECT_EQ(seen[0].hostname_param, c.hostname_param);
    EXPECT_EQ(seen[0].authorization, c.authorization);
    EXPECT_EQ(seen[0].user_agent, "velmora-client-cpp/2.0.0 (linux)");
  }
}

TEST(UpdateHosts, OnlyBlankNamesSendNothing) {
  TestHttpsServer server(loopback_identity(), TestHttpsServer::reply(200, "good"));
  auto client = make_test_client();
  EXPECT_TRUE(update_hosts(*client, account({"", "  ", "\t"}), server.url()).empty());
  EXPECT_TRUE(update_hosts(*client, account({}), server.url()).empty());
  EXPECT_TRUE(server.requests().empty());
}

struct TransportCase {
  const char* name;
  std::function<std::string()> start;  // starts a server, yields its URL
  const char* cause;
};

TEST(UpdateHosts, TransportFailuresReachEveryHost) {
  const TestCa other_ca("Somebody Else's CA");
  std::vector<std::unique_ptr<TestHttpsServer>> servers;
  std::unique_ptr<testing::SilentServer> silent;
  const auto serve = [&](const CertificateAndKey& identity) {
    servers.push_back(
        std::make_unique<TestHttpsServer>(identity, TestHttpsServer::reply(200, "good\ngood")));
    return servers.back()->url();
  };
  const TransportCase cases[] = {
      {"connection refused",
       [] { return "https://127.0.0.1:" + std::to_string(testing::closed_port()) + "/"; },
       "Couldn't connect to server"},
      {"untrusted issuer", [&] { return serve(other_ca.issue_for_loopback()); },
       "unable to get local issuer certificate"},
      {"expired certificate",
       [&] {
         return serve(test_ca().issue({"localhost"}, {"127.0.0.1"}, std::chrono::hours(-48),
                                      std::chrono::hours(-24)));
       },
       "certificate has expired"},
      {"wrong name", [&] { return serve(test_ca().issue({"elsewhere.example"}, {})); },
       "no alternative certificate subject name matches"},
      {"server that never answers",
       [&] {
         silent = std::make_unique<testing::SilentServer>();
         return silent->url();
       },
       "timed out after"},
  };
  auto client = make_test_client(test_ca().cert_pem(), std::chrono::milliseconds(1500));
  for (const TransportCase& c : cases) {
    const std::string url = c.start();
    const auto results = update_hosts(*client, account({"a", "b"}), url);
    ASSERT_EQ(results.size(), 2u) << c.name;
    const std::string prefix = "error sending request for url (" + url + "?hostname=a,b): ";
    for (const HostResult& result : results) {
      EXPECT_EQ(result.message.str().rfind(prefix, 0), 0u) << c.name << ": " << result.message;
      EXPECT_NE(result.message.str().find(c.cause), std::string::npos)
          << c.name << ": " << result.message;
      EXPECT_FALSE(result.ok);
      EXPECT_FALSE(result.fatal);
    }
    EXPECT_EQ(results[0].message, results[1].message);
    EXPECT_EQ(results[0].hostname, "a");
    EXPECT_EQ(results[1].hostname, "b");
  }
}

TEST(UpdateHosts, BadEndpointIsABuilderError) {
  auto client = make_test_client();
  const auto results = update_hosts(*client, account({"a"}), "http://127.0.0.1:1/");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(
      results[0].message.str().rfind("builder error for url (http://127.0.0.1:1/?hostname=a): ", 0),
      0u)
      << results[0].message;
}

TEST(HttpClient, RunsRequestsConcurrently) {
  // Each handler waits until all requests have arrived; a client that sends them one after
  // another would leave the first handler waiting until its bounded wait gives up.
  constexpr std::size_t kRequests = 4;
  std::mutex lock;
  std::condition_variable arrived;
  std::size_t count = 0;
  TestHttpsServer server(loopback_identity(), [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock guard(lock);
    ++count;
    arrived.notify_all();
    const bool all =
        arrived.wait_for(guard, std::chrono::seconds(4), [&] { return count >= kRequests; });
    res.set_content(all ? "together" : "alone", "text/plain");
  });
  auto client = make_test_client();
  std::vector<std::future<HttpResult>> pending;
  for (std::size_t i = 0; i < kRequests; ++i)
    pending.push_back(client->get({server.url(), "t", {}}));
  for (auto& result : pending) {
    const HttpResult outcome = result.get();
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(outcome->body, "together");
  }
}

TEST(HttpClient, ReusesConnectionsAndDropsIdleOnes) {
  // The server keeps connections longer than the client, so only the client decides to drop.
  TestHttpsServer server(loopback_identity(), TestHttpsServer::reply(200, "good"),
                         std::chrono::seconds(30));
  auto client =
      make_test_client(test_ca().cert_pem(), std::chrono::seconds(5), std::chrono::seconds(3));
  const auto fetch = [&] { return client->get({server.url(), "t", {}}).get(); };
  fetch();
  fetch();
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  fetch();
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port) << "a warm connection is reused";
  EXPECT_NE(seen[1].remote_port, seen[2].remote_port) << "an idle connection is closed";
}

TEST(HttpClient, RefusesToBeBuiltWithoutRoots) {
  auto built = HttpClient::create({"", std::chrono::seconds(1), std::chrono::seconds(1)});
  ASSERT_FALSE(built.has_value());
}

TEST(ReplyCodes, FatalCodesAndTheirDescriptions) {
  struct Case {
    const char* code;
    bool fatal;
    const char* description;
  };
  const Case cases[] = {
      {"badauth", true, "bledne dane logowania"}, {"abuse", true, "konto zablokowane (abuse)"},
      {"badagent", true, "niedozwolony klient"},  {"BADAUTH", false, "blad krytyczny"},
      {"good", false, "blad krytyczny"},          {"", false, "blad krytyczny"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_fatal(c.code), c.fatal) << c.code;
    EXPECT_EQ(fatal_description(c.code), c.description) << c.code;
  }
  EXPECT_EQ(reply_code("  badauth extra words"), "badauth");
  EXPECT_EQ(reply_code("good\t1.2.3.4"), "good");
  EXPECT_EQ(reply_code("   "), "");
}

TEST(HostResultJson, KeysInOrder) {
  EXPECT_EQ(host_results_to_json({{"a<b>", true, false, "good \"x\""}}).dump(),
            R"([{"hostname":"a<b>","ok":true,"fatal":false,"message":"good \"x\""}])");
  EXPECT_EQ(host_results_to_json({}).dump(), "[]");
}

}  // namespace
}  // namespace velmora
