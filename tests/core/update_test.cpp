#include "core/update.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <fstream>

#include "core/pass_report.hpp"
#include "core/tray_texts.hpp"
#include "https_server.hpp"
#include "sanitized.hpp"
#include "test_service.hpp"

namespace velmora {
namespace {

using namespace std::string_literals;
using testing::account;
using testing::CertificateAndKey;
using testing::make_test_client;
using testing::RawTlsServer;
using testing::SeenRequest;
using testing::shared_loopback_identity;
using testing::shared_test_ca;
using testing::TestCa;
using testing::TestHttpsServer;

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
    TestHttpsServer server(shared_loopback_identity(), TestHttpsServer::reply(c.status, c.body));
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
    TestHttpsServer server(shared_loopback_identity(),
                           TestHttpsServer::reply(200, "good\ngood\ngood\n"));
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
  TestHttpsServer server(shared_loopback_identity(), TestHttpsServer::reply(200, "good"));
  auto client = make_test_client();
  EXPECT_TRUE(update_hosts(*client, account({"", "  ", "\t"}), server.url()).empty());
  EXPECT_TRUE(update_hosts(*client, account({}), server.url()).empty());
  EXPECT_TRUE(server.requests().empty());
}

struct TransportCase {
  const char* name;
  std::function<std::string()> start;  // starts a server, yields its URL
  const char* cause;
  TransportFailure kind;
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
       "Couldn't connect to server", TransportFailure::Connect},
      {"untrusted issuer", [&] { return serve(other_ca.issue_for_loopback()); },
       "unable to get local issuer certificate", TransportFailure::Tls},
      {"expired certificate",
       [&] {
         return serve(shared_test_ca().issue({"localhost"}, {"127.0.0.1"}, std::chrono::hours(-48),
                                             std::chrono::hours(-24)));
       },
       "certificate has expired", TransportFailure::Tls},
      {"wrong name", [&] { return serve(shared_test_ca().issue({"elsewhere.example"}, {})); },
       "no alternative certificate subject name matches", TransportFailure::Tls},
      {"server that never answers",
       [&] {
         silent = std::make_unique<testing::SilentServer>();
         return silent->url();
       },
       "timed out after", TransportFailure::Timeout},
  };
  auto client = make_test_client(shared_test_ca().cert_pem(), std::chrono::milliseconds(1500));
  for (const TransportCase& c : cases) {
    const std::string url = c.start();
    const PassReport report = run_pass(*client, account({"a", "b"}), url);
    const auto& results = report.results;
    ASSERT_EQ(results.size(), 2u) << c.name;
    // What the service's lines say comes from the kind and the cause, not from the text.
    ASSERT_TRUE(report.transport) << c.name;
    EXPECT_EQ(report.transport->kind, c.kind) << c.name << ": " << report.transport->text;
    EXPECT_NE(report.transport->cause.find(c.cause), std::string::npos)
        << c.name << ": " << report.transport->cause;
    EXPECT_EQ(report.transport->cause.find(url), std::string::npos) << "the cause has no URL";
    EXPECT_EQ(report.transport->timeout, std::chrono::milliseconds(1500)) << c.name;
    EXPECT_EQ(report.outcomes, std::vector(2, HostOutcome::Unreachable)) << c.name;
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

// A body of `size` bytes of "good" lines, sent with a length or in chunks.
TestHttpsServer::Handler good_lines(std::size_t size, bool chunked) {
  return [size, chunked](const httplib::Request&, httplib::Response& res) {
    if (!chunked) {
      std::string body;
      while (body.size() < size) body += "good 192.0.2.1\n";
      res.set_content(body, "text/plain");
      return;
    }
    res.set_chunked_content_provider("text/plain",
                                     [size](std::size_t offset, httplib::DataSink& sink) {
                                       static const std::string chunk = [] {
                                         std::string lines;
                                         while (lines.size() < 64 * 1024)
                                           lines += "good 192.0.2.1\n";
                                         return lines;
                                       }();
                                       if (offset >= size) {
                                         sink.done();
                                         return true;
                                       }
                                       return sink.write(chunk.data(), chunk.size());
                                     });
  };
}

TEST(UpdateHosts, OverlongRepliesAreNotRead) {
  struct Case {
    const char* name;
    std::size_t names;
    TestHttpsServer::Handler handler;
    bool read;  // every host gets "good …", or else "brak odpowiedzi"
  };
  const std::string long_line = "good 192.0.2.1 " + std::string(100, 'x') + "\n";
  const Case cases[] = {
      {.name = "a long line per name",
       .names = 300,
       .handler =
           [&](const httplib::Request&, httplib::Response& res) {
             std::string body;
             for (int i = 0; i < 300; ++i) body += long_line;
             res.set_content(body, "text/plain");
           },
       .read = true},
      {.name = "a notice after the line",
       .names = 1,
       .handler = TestHttpsServer::reply(200, "good 192.0.2.1\n" + std::string(8000, 'n')),
       .read = true},
      {.name = "a megabyte with its length",
       .names = 1,
       .handler = good_lines(1 << 20, false),
       .read = false},
      {.name = "64 MiB in chunks",
       .names = 2,
       .handler = good_lines(64 << 20, true),
       .read = false},
  };
  for (const Case& c : cases) {
    TestHttpsServer server(shared_loopback_identity(), c.handler);
    auto client = make_test_client();
    std::vector<std::string> names;
    for (std::size_t i = 0; i < c.names; ++i) names.push_back("h" + std::to_string(i));
    const auto results = update_hosts(*client, account(names), server.url());
    ASSERT_EQ(results.size(), c.names) << c.name;
    for (const HostResult& result : results) {
      if (c.read) {
        EXPECT_TRUE(result.ok) << c.name << ": " << result.message;
      } else {
        EXPECT_EQ(result, (HostResult{result.hostname, false, false, std::string(kNoReply)}))
            << c.name;
      }
    }
  }
}

TEST(UpdateHosts, BrokenRepliesAreSendingErrors) {
  struct Case {
    const char* name;
    std::string answer;
    bool transport_failure;  // else the head was whole and only the body failed
    HostOutcome outcome;
    std::optional<TransportFailure> kind;
  };
  const Case cases[] = {
      {.name = "head cut off inside a header",
       .answer = "HTTP/1.1 200 OK\r\nContent-Type: text/pl",
       .transport_failure = true,
       .outcome = HostOutcome::Unreachable,
       .kind = TransportFailure::Cut},
      {.name = "head cut off after the status line",
       .answer = "HTTP/1.1 200 OK\r\n",
       .transport_failure = true,
       .outcome = HostOutcome::Unreachable,
       .kind = TransportFailure::Cut},
      {.name = "a server that speaks another protocol",
       .answer = "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n",
       .transport_failure = true,
       .outcome = HostOutcome::Unreachable,
       .kind = TransportFailure::Garbled},
      {.name = "body cut off",
       .answer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ngood\n",
       .transport_failure = false,
       .outcome = HostOutcome::Unreadable,
       .kind = std::nullopt},
  };
  auto client = make_test_client();
  for (const Case& c : cases) {
    RawTlsServer server(shared_loopback_identity(), c.answer, /*close_after=*/true);
    const PassReport report = run_pass(*client, account({"a", "b"}), server.url());
    const auto& results = report.results;
    ASSERT_EQ(results.size(), 2u) << c.name;
    EXPECT_EQ(report.outcomes, std::vector(2, c.outcome)) << c.name;
    EXPECT_EQ(report.transport ? std::optional(report.transport->kind) : std::nullopt, c.kind)
        << c.name << ": " << results[0].message;
    for (const HostResult& result : results) {
      EXPECT_FALSE(result.ok || result.fatal) << c.name;
      if (c.transport_failure) {
        const std::string prefix =
            "error sending request for url (" + server.url() + "?hostname=a,b): ";
        EXPECT_TRUE(result.message.str().starts_with(prefix)) << c.name << ": " << result.message;
        EXPECT_GT(result.message.str().size(), prefix.size()) << c.name << " has no cause";
      } else {
        EXPECT_EQ(result.message, std::string(kNoReply)) << c.name;
      }
    }
  }
}

std::string decode_basic(const std::string& header) {
  const std::string prefix = "Basic ";
  if (!header.starts_with(prefix)) return "(no Basic header: " + header + ")";
  const std::string encoded = header.substr(prefix.size());
  std::string plain(encoded.size(), '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(plain.data()),
                                     reinterpret_cast<const unsigned char*>(encoded.data()),
                                     static_cast<int>(encoded.size()));
  if (length < 0) return "(not base64: " + encoded + ")";
  // EVP_DecodeBlock counts the bytes that the padding stands for.
  const auto padding = encoded.size() - encoded.find_last_not_of('=') - 1;
  plain.resize(static_cast<std::size_t>(length) - padding);
  return plain;
}

TEST(UpdateHosts, SendsCredentialsByteForByte) {
  struct Case {
    std::string login;
    std::string password;
  };
  const Case cases[] = {
      {.login = "user", .password = "pass"},  {.login = "us\0er"s, .password = "pa\0ss"s},
      {.login = "user", .password = "\0"s},   {.login = "\0"s, .password = ""},
      {.login = "łódź", .password = "p:ä ß"},
  };
  TestHttpsServer server(shared_loopback_identity(), TestHttpsServer::reply(200, "good"));
  auto client = make_test_client();
  for (const Case& c : cases) {
    update_hosts(*client, account({"a"}, c.login, c.password), server.url());
    EXPECT_EQ(decode_basic(server.requests().back().authorization), c.login + ":" + c.password);
  }
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

// Runs in a process of its own: its peak memory is the figure.
[[noreturn]] void update_many_names_with_the_service_down() {
  constexpr std::size_t kNames = 100'000;
  constexpr long kPeakLimitKiB = 64 * 1024;
  // A broken build would copy the URL once per name: let it fail fast instead of taking the
  // machine's memory.
  const rlimit address_space{1ul << 30, 1ul << 30};
  ::setrlimit(RLIMIT_AS, &address_space);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kNames; ++i) names.push_back("h" + std::to_string(i) + ".example");
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(testing::closed_port()) + "/";
  auto client = make_test_client();
  const auto results = update_hosts(*client, account(std::move(names)), endpoint);
  const std::string tooltip = format_tooltip(results);
  std::ifstream status("/proc/self/status");
  long peak_kib = -1;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) peak_kib = std::stol(line.substr(6));
  }
  const std::string& message = results.front().message;
  // The text quotes the start of the URL: its whole would be repeated for every name.
  const bool faithful = results.size() == kNames &&
                        message.starts_with("error sending request for url (" + endpoint +
                                            "?hostname=h0.example,h1.example,") &&
                        message.find("\u2026): ") != std::string::npos && message.size() < 1024 &&
                        results.back().message == message &&
                        results.back().hostname == "h99999.example" &&
                        tooltip == "Velmora: 0/100000 OK (blad)";
  std::fprintf(stderr, "peak %ld KiB, results %s\n", peak_kib, faithful ? "faithful" : "wrong");
  std::exit(faithful && peak_kib > 0 && peak_kib < kPeakLimitKiB ? 0 : 1);
}

TEST(UpdateHosts, ManyNamesWithTheServiceDownStayWithinMemory) {
  if (VELMORA_SANITIZED) GTEST_SKIP() << "sanitizers change the memory figures";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(update_many_names_with_the_service_down(), ::testing::ExitedWithCode(0),
              "results faithful");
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

std::vector<HostResult> failed_hosts(std::size_t count, const SharedText& message) {
  std::vector<HostResult> results;
  for (std::size_t i = 0; i < count; ++i) {
    results.push_back({"h" + std::to_string(i) + ".example", false, false, message});
  }
  return results;
}

// The page's answer is refused on this length before the list is built: it must be what
// dump() writes, byte for byte, whatever the texts hold and however they share buffers.
TEST(HostResultJson, LengthIsThatOfTheDumpedList) {
  const SharedText failed(
      "error sending request for url (https://x.example/?hostname=a,b): \"\\\t");
  const SharedText refused("connection refused\n");
  struct Case {
    const char* name;
    std::vector<HostResult> results;
  };
  const std::vector<Case> cases{
      {.name = "no results", .results = {}},
      {.name = "one result", .results = {{"a.example", true, false, "good 1.2.3.4"}}},
      {.name = "quotes and backslashes", .results = {{"q\"uo\\te\"", false, true, "\\\"\\\\"}}},
      {.name = "short escapes", .results = {{"\b\f\n\r\t", false, false, "a\tb\r\n"}}},
      {.name = "other control bytes",
       .results = {{"\0\x01\x1f"s, true, true, "\x0b \x1b[0m \x7f"}}},
      {.name = "multi-byte UTF-8 as it is",
       .results = {{"дом.example", true, false, "日本 \xF0\x9F\x98\x80 ł"}}},
      {.name = "empty and absent texts",
       .results = {{"", false, false, ""},
                   {"b", true, true, SharedText()},
                   {"", false, false, "x"}}},
      {.name = "one message shared by every result", .results = failed_hosts(1000, failed)},
      {.name = "shared messages taking turns",
       .results = {{"a", false, false, failed},
                   {"b", false, false, refused},
                   {"c", false, false, failed},
                   {"d", false, false, SharedText()},
                   {"e", false, false, refused}}},
      {.name = "equal texts in buffers of their own",
       .results = {{"a", false, false, "same\n"}, {"b", false, false, "same\n"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host_results_json_length(c.results), host_results_to_json(c.results).dump().size())
        << c.name;
  }
}

}  // namespace
}  // namespace velmora
