/*
 * Runs update_hosts and run_pass through a real HTTPS client against local servers and checks both
 * ends: the request that arrives and the results, outcomes and texts that come back. One request
 * carries the names of a whole account, and reply lines are matched to names by position, so a
 * failure of that request shows up once per name. Tests that send requests declare the server
 * before the client, so that the client is destroyed first. Later tests follow a PassReport on
 * into the tray view, the log lines and the JSON list, whose length is computed separately and
 * must agree with the list itself.
 */
#include "core/update.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "core/config.hpp"
#include "core/pass_lines.hpp"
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
    // Each result reads hostname, ok, fatal, message. The family is left out here and keeps its
    // default.
    std::vector<HostResult> expected;
  };
  // In the last case " a " is trimmed and "" dropped, so two reply lines meet two names. The first
  // line loses its "\r", and its invalid byte \xff becomes the three bytes of U+FFFD.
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
  // Each case gets a new server, so the request count below belongs to that case alone; it is one
  // even where two names are sent.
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
    // The target is compared as it stood on the wire, while hostname_param is the same value after
    // percent-decoding. Together they show that the escaping is there and that it can be undone
    // without loss.
    std::string target;
    std::string hostname_param;
    std::string authorization;
  };
  // The blank middle name leaves no empty slot between commas: three stored names become two in
  // the query. The second case has an empty password and still expects an Authorization header.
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
    // Three lines cover the longest case, which has three names. The results are not looked at in
    // this test, only the request.
    TestHttpsServer server(shared_loopback_identity(),
                           TestHttpsServer::reply(200, "good\ngood\ngood\n"));
    auto client = make_test_client();
    update_hosts(*client, account(c.hosts, "user", c.password), server.url());
    const std::vector<SeenRequest> seen = server.requests();
    // This has to be an ASSERT: with no request recorded, seen[0] below would read past the end of
    // the vector.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, c.target);
    EXPECT_EQ(seen[0].hostname_param, c.hostname_param);
    EXPECT_EQ(seen[0].authorization, c.authorization);
    // The whole string is compared, version included, so a change of version has to be made here
    // and in the settings test at the end.
    EXPECT_EQ(seen[0].user_agent, "velmora-client-cpp/2.0.0 (linux)");
  }
}

TEST(UpdateHosts, OnlyBlankNamesSendNothing) {
  TestHttpsServer server(shared_loopback_identity(), TestHttpsServer::reply(200, "good"));
  auto client = make_test_client();
  // A tab counts as blank just as spaces do. Both calls use the same server, so the single check
  // on its requests at the end covers the blank names and the empty list alike.
  EXPECT_TRUE(update_hosts(*client, account({"", "  ", "\t"}), server.url()).empty());
  EXPECT_TRUE(update_hosts(*client, account({}), server.url()).empty());
  EXPECT_TRUE(server.requests().empty());
}

// The URL is known only once a server has its port, so a case stores a function that the loop
// calls rather than a finished string.
struct TransportCase {
  const char* name;
  std::function<std::string()> start;  // starts a server, yields its URL
  // A part of the error text, searched for anywhere in the cause and in the message of every host.
  const char* cause;
  TransportFailure kind;
};

// Two names share one failed request, so the report must hold one HttpError but two results with
// the same message. Each case breaks the exchange at a different point: connecting, checking the
// certificate, or waiting for an answer.
TEST(UpdateHosts, TransportFailuresReachEveryHost) {
  const TestCa other_ca("Somebody Else's CA");
  // The servers are owned out here because they must go on running after the start function that
  // made them has returned its URL. The lambdas below hold references to these variables.
  std::vector<std::unique_ptr<TestHttpsServer>> servers;
  std::unique_ptr<testing::SilentServer> silent;
  // Each server would answer "good" for both names. If the client accepted a certificate that it
  // should refuse, the results would come back ok and the checks below would fail.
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
         // The issuer and both names are the right ones. The validity runs from 48 to 24 hours
         // ago, so the date is the one thing left for the client to refuse.
         return serve(shared_test_ca().issue({"localhost"}, {"127.0.0.1"}, std::chrono::hours(-48),
                                             std::chrono::hours(-24)));
       },
       "certificate has expired", TransportFailure::Tls},
      {"wrong name", [&] { return serve(shared_test_ca().issue({"elsewhere.example"}, {})); },
       "no alternative certificate subject name matches", TransportFailure::Tls},
      {"server that never answers",
       [&] {
         // Assigned to the outer pointer, not to a local one, so that the server is still there
         // when the request is made.
         silent = std::make_unique<testing::SilentServer>();
         return silent->url();
       },
       "timed out after", TransportFailure::Timeout},
  };
  // One client serves all cases and trusts the shared test CA, which is what makes the certificate
  // from other_ca an untrusted one. The silent server costs the full 1500 ms, so a longer time-out
  // would slow the test by as much.
  auto client = make_test_client(shared_test_ca().cert_pem(), std::chrono::milliseconds(1500));
  for (const TransportCase& c : cases) {
    // The server starts here, case by case. The URL already ends in "/", so the expected prefix
    // below only adds "?hostname=a,b".
    const std::string url = c.start();
    const PassReport report = run_pass(*client, account({"a", "b"}), url);
    const auto& results = report.results;
    ASSERT_EQ(results.size(), 2u) << c.name;
    // What the service's lines say comes from the kind and the cause, not from the text.
    ASSERT_EQ(report.transport.size(), 1u) << c.name;
    // The reference points into report, which lives until the end of this round of the loop.
    const HttpError& error = report.transport.front();
    EXPECT_EQ(error.kind, c.kind) << c.name << ": " << error.text;
    EXPECT_NE(error.cause.find(c.cause), std::string::npos) << c.name << ": " << error.cause;
    EXPECT_EQ(error.cause.find(url), std::string::npos) << "the cause has no URL";
    // The time-out in force is recorded with every kind of failure, not just with Timeout.
    EXPECT_EQ(error.timeout, std::chrono::milliseconds(1500)) << c.name;
    EXPECT_EQ(report.outcomes, std::vector(2, HostOutcome::Unreachable)) << c.name;
    // The message quotes the full URL with its query, whereas the cause on its own must not
    // contain the URL.
    const std::string prefix = "error sending request for url (" + url + "?hostname=a,b): ";
    for (const HostResult& result : results) {
      // rfind with position 0 can match only at the very start, so this tests for a prefix without
      // searching the rest of the text.
      EXPECT_EQ(result.message.str().rfind(prefix, 0), 0u) << c.name << ": " << result.message;
      EXPECT_NE(result.message.str().find(c.cause), std::string::npos)
          << c.name << ": " << result.message;
      // A transport failure is never fatal: that flag is for replies such as badauth, which say
      // that the account itself is refused.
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
  // Both values are captured by copy, because the handler is called after good_lines has returned
  // and its parameters are gone.
  return [size, chunked](const httplib::Request&, httplib::Response& res) {
    if (!chunked) {
      // Whole lines of 15 bytes are added until the size is reached, so the body may run slightly
      // over: for 1 << 20 it is 69906 lines, or 1048590 bytes.
      std::string body;
      while (body.size() < size) body += "good 192.0.2.1\n";
      // set_content knows the whole body, so the reply goes out with a Content-Length and the
      // client can learn the size before reading any of it.
      res.set_content(body, "text/plain");
      return;
    }
    // A chunked reply announces no length. The client finds out that it is too long only by
    // counting what arrives.
    res.set_chunked_content_provider("text/plain",
                                     [size](std::size_t offset, httplib::DataSink& sink) {
                                       // Built on the first call and reused by the later ones, so
                                       // sending 64 MiB needs one buffer of 4370 lines, or 65550
                                       // bytes, in the server. At that size the whole body takes
                                       // 1024 writes.
                                       static const std::string chunk = [] {
                                         std::string lines;
                                         while (lines.size() < 64 * 1024)
                                           lines += "good 192.0.2.1\n";
                                         return lines;
                                       }();
                                       if (offset >= size) {
                                         // done() ends the chunked body. Returning true alone
                                         // would mean "call again", and the provider would be
                                         // asked for more without end.
                                         sink.done();
                                         return true;
                                       }
                                       // The result of write is passed on, so once the client has
                                       // hung up the provider returns false and the server stops
                                       // sending.
                                       return sink.write(chunk.data(), chunk.size());
                                     });
  };
}

TEST(UpdateHosts, OverlongRepliesAreNotRead) {
  struct Case {
    const char* name;
    // How many names are sent. The length that is still read must leave room for more text when
    // there are more names.
    std::size_t names;
    TestHttpsServer::Handler handler;
    bool read;  // every host gets "good …", or else "brak odpowiedzi"
  };
  // A line is 116 bytes, so 300 of them make 34800 bytes for 300 names. With the 8015 bytes for
  // one name in the next case, this gives sizes that must still be read; a megabyte for one name
  // and 64 MiB for two must not.
  const std::string long_line = "good 192.0.2.1 " + std::string(100, 'x') + "\n";
  const Case cases[] = {
      {.name = "a long line per name",
       .names = 300,
       .handler =
           [&](const httplib::Request&, httplib::Response& res) {
             // long_line is captured by reference, which holds because it is declared before the
             // table and outlives each server in the loop.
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
        // The hostname is taken from the result itself, so the comparison pins the other fields:
        // neither ok nor fatal, and the fixed text in place of any line from the body. The "good"
        // lines that did arrive must not count.
        EXPECT_EQ(result, (HostResult{result.hostname, false, false, std::string(kNoReply)}))
            << c.name;
      }
    }
  }
}

TEST(UpdateHosts, BrokenRepliesAreSendingErrors) {
  struct Case {
    const char* name;
    // Raw bytes sent inside the TLS connection, which is closed right after them. An ordinary HTTP
    // server would not produce these broken heads.
    std::string answer;
    bool transport_failure;  // else the head was whole and only the body failed
    HostOutcome outcome;
    // No value means that report.transport must be empty, as in the last case, where the exchange
    // got as far as a complete head.
    std::optional<TransportFailure> kind;
  };
  // The last case promises 100 bytes and sends the 5 of "good\n". That line is complete, yet
  // neither name may use it: both become Unreadable with the no-reply text.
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
    // An empty list is turned into nullopt first, so one comparison covers both "no transport
    // error" and "an error of this kind", and transport[0] is read only when it exists.
    EXPECT_EQ(report.transport.empty() ? std::nullopt : std::optional(report.transport[0].kind),
              c.kind)
        << c.name << ": " << results[0].message;
    for (const HostResult& result : results) {
      EXPECT_FALSE(result.ok || result.fatal) << c.name;
      if (c.transport_failure) {
        const std::string prefix =
            "error sending request for url (" + server.url() + "?hostname=a,b): ";
        // The prefix is fixed but the cause after it is not. The size check below asks only that
        // some text follows.
        EXPECT_TRUE(result.message.str().starts_with(prefix)) << c.name << ": " << result.message;
        EXPECT_GT(result.message.str().size(), prefix.size()) << c.name << " has no cause";
      } else {
        EXPECT_EQ(result.message, std::string(kNoReply)) << c.name;
      }
    }
  }
}

// Returns login and password joined by a colon, as they were before encoding. On a header it
// cannot read it returns a text in parentheses, which then shows up in the failed comparison.
std::string decode_basic(const std::string& header) {
  const std::string prefix = "Basic ";
  if (!header.starts_with(prefix)) return "(no Basic header: " + header + ")";
  const std::string encoded = header.substr(prefix.size());
  // Base64 turns 4 characters into 3 bytes, so a buffer as long as the encoded text is always
  // large enough. It is cut to the real length at the end.
  std::string plain(encoded.size(), '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(plain.data()),
                                     reinterpret_cast<const unsigned char*>(encoded.data()),
                                     static_cast<int>(encoded.size()));
  if (length < 0) return "(not base64: " + encoded + ")";
  // EVP_DecodeBlock counts the bytes that the padding stands for.
  const auto padding = encoded.size() - encoded.find_last_not_of('=') - 1;
  // For "user:" the header carries 8 characters, one of them "=". The decoder reports 6 bytes, and
  // taking away 1 for the padding leaves the 5 real ones. Without this step a zero byte would
  // trail the text and the comparison would fail.
  plain.resize(static_cast<std::size_t>(length) - padding);
  return plain;
}

TEST(UpdateHosts, SendsCredentialsByteForByte) {
  struct Case {
    std::string login;
    std::string password;
  };
  // The s suffix keeps the NUL bytes: a plain literal such as "us\0er" would turn into a
  // std::string that ends after "us". The last case adds UTF-8 and a colon inside the password.
  const Case cases[] = {
      {.login = "user", .password = "pass"},  {.login = "us\0er"s, .password = "pa\0ss"s},
      {.login = "user", .password = "\0"s},   {.login = "\0"s, .password = ""},
      {.login = "łódź", .password = "p:ä ß"},
  };
  TestHttpsServer server(shared_loopback_identity(), TestHttpsServer::reply(200, "good"));
  auto client = make_test_client();
  for (const Case& c : cases) {
    update_hosts(*client, account({"a"}, c.login, c.password), server.url());
    // The server is shared by all cases, so the newest request is the last in the list. The count
    // after the loop confirms that each case sent exactly one.
    EXPECT_EQ(decode_basic(server.requests().back().authorization), c.login + ":" + c.password);
  }
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

// Runs in a process of its own: its peak memory is the figure.
[[noreturn]] void update_many_names_with_the_service_down() {
  // The names joined by commas come to about 1.5 MB. One copy of that per name would be near 150
  // GB, while a message shared by all results fits well below the 64 MiB limit.
  constexpr std::size_t kNames = 100'000;
  constexpr long kPeakLimitKiB = 64 * 1024;
  // A broken build would copy the URL once per name: let it fail fast instead of taking the
  // machine's memory.
  const rlimit address_space{1ul << 30, 1ul << 30};
  ::setrlimit(RLIMIT_AS, &address_space);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kNames; ++i) names.push_back("h" + std::to_string(i) + ".example");
  // Nothing listens on this port, so the connection is refused and all 100000 names receive the
  // failure text.
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(testing::closed_port()) + "/";
  auto client = make_test_client();
  // The names are moved into the account, since a second copy of the list would count towards the
  // peak being measured.
  const auto results = update_hosts(*client, account(std::move(names)), endpoint);
  const std::string tooltip = format_tooltip(results);
  std::ifstream status("/proc/self/status");
  // Stays at -1 if no VmHWM line is found, which the exit condition below treats as a failure
  // rather than as a very small peak.
  long peak_kib = -1;
  for (std::string line; std::getline(status, line);) {
    // VmHWM is the peak resident size of the process in KiB. stol skips the blanks after the six
    // characters of the label and stops at the unit.
    if (line.starts_with("VmHWM:")) peak_kib = std::stol(line.substr(6));
  }
  // Checked on the first result and then compared with the last one. The message must keep the
  // start of the URL, mark the cut with an ellipsis and stay under 1024 bytes.
  const std::string& message = results.front().message;
  // The text quotes the start of the URL: its whole would be repeated for every name.
  const bool faithful = results.size() == kNames &&
                        message.starts_with("error sending request for url (" + endpoint +
                                            "?hostname=h0.example,h1.example,") &&
                        message.find("\u2026): ") != std::string::npos && message.size() < 1024 &&
                        results.back().message == message &&
                        results.back().hostname == "h99999.example" &&
                        tooltip == "Velmora: 0/100000 OK (blad)";
  // The parent test matches "results faithful" in this output, so the wording here and the pattern
  // there have to change together.
  std::fprintf(stderr, "peak %ld KiB, results %s\n", peak_kib, faithful ? "faithful" : "wrong");
  std::exit(faithful && peak_kib > 0 && peak_kib < kPeakLimitKiB ? 0 : 1);
}

TEST(UpdateHosts, ManyNamesWithTheServiceDownStayWithinMemory) {
  if (VELMORA_SANITIZED) GTEST_SKIP() << "sanitizers change the memory figures";
  // The threadsafe style starts the test program afresh for the child. With a plain fork the child
  // would begin with the memory of the tests already run, and its peak would include theirs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both must hold: exit code 0, which covers the memory limit and the texts, and the matching
  // line on stderr.
  EXPECT_EXIT(update_many_names_with_the_service_down(), ::testing::ExitedWithCode(0),
              "results faithful");
}

TEST(ReplyCodes, FatalCodesAndTheirDescriptions) {
  struct Case {
    const char* code;
    bool fatal;
    const char* description;
  };
  // Codes are compared with their case, so "BADAUTH" is not fatal. A code outside the three known
  // ones still gets a general description, never an empty one.
  const Case cases[] = {
      {"badauth", true, "bledne dane logowania"}, {"abuse", true, "konto zablokowane (abuse)"},
      {"badagent", true, "niedozwolony klient"},  {"BADAUTH", false, "blad krytyczny"},
      {"good", false, "blad krytyczny"},          {"", false, "blad krytyczny"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_fatal(c.code), c.fatal) << c.code;
    EXPECT_EQ(fatal_description(c.code), c.description) << c.code;
  }
  // The code is the first word: leading blanks are skipped and a space or a tab ends it. A line of
  // blanks has no word and gives an empty code.
  EXPECT_EQ(reply_code("  badauth extra words"), "badauth");
  EXPECT_EQ(reply_code("good\t1.2.3.4"), "good");
  EXPECT_EQ(reply_code("   "), "");
}

TEST(HostResultJson, KeysInOrder) {
  // Comparing the dumped text rather than parsed values also pins the order of the keys. Angle
  // brackets stay as they are, quotes are escaped, and no family key appears for a result without
  // a family.
  EXPECT_EQ(host_results_to_json({{"a<b>", true, false, "good \"x\""}}).dump(),
            R"([{"hostname":"a<b>","ok":true,"fatal":false,"message":"good \"x\""}])");
  EXPECT_EQ(host_results_to_json({}).dump(), "[]");
}

// Every result is given the same SharedText object, which makes the case of one message shared by
// a thousand results.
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
  // The text ends in a quote, a backslash and a tab. Each takes one byte here but two in JSON, so
  // a length taken from the raw text would be short by three for every result.
  const SharedText failed(
      "error sending request for url (https://x.example/?hostname=a,b): \"\\\t");
  const SharedText refused("connection refused\n");
  struct Case {
    const char* name;
    std::vector<HostResult> results;
  };
  // Control bytes without a short escape take six bytes each, so "\0\x01\x1f" becomes 18, while
  // \x7f and UTF-8 pass through unchanged. Messages that take turns would catch a length
  // remembered from one text and applied to another.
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
    // dump() itself supplies the expected figure, so the length function has to be changed
    // together with whatever changes the JSON.
    EXPECT_EQ(host_results_json_length(c.results), host_results_to_json(c.results).dump().size())
        << c.name;
  }
}

// The update host resolves to 127.0.0.1 and ::1, each with a stand-in of its own (or none):
// which families a setting sends over, what each answers, and how the tray and velmora-update
// tell of it.
TEST(AddressFamilies, EachSettingSendsOverItsFamiliesAndTellsThemApart) {
  // The two bodies differ in their second line, nochg against nohost, so the outcome for b.example
  // tells which server answered.
  constexpr const char* v4_body = "good 192.0.2.1\nnochg 192.0.2.1\n";
  constexpr const char* v6_body = "good 2001:db8::1\nnohost\n";
  using O = HostOutcome;
  using P = LinePriority;
  constexpr IpFamily v4 = IpFamily::Ipv4;
  constexpr IpFamily v6 = IpFamily::Ipv6;
  constexpr IpFamily any = IpFamily::Any;
  struct Case {
    const char* name;
    AddressFamily setting;
    std::optional<std::string> ipv4_body;  // none: nothing listens on 127.0.0.1
    std::optional<std::string> ipv6_body;  // none: nothing listens on ::1
    // Requests are counted per server, as the results alone would not show a needless request sent
    // over the other family.
    std::size_t ipv4_requests;
    std::size_t ipv6_requests;
    // Ordered by name and then by family. With Both, two names give four entries: a over IPv4, a
    // over IPv6, b over IPv4, b over IPv6.
    std::vector<HostOutcome> outcomes;
    // A family is recorded only with Both. With Ipv4 or Ipv6 the entries stay at Any, although the
    // setting fixes the family.
    std::vector<IpFamily> families;
    TrayStatus status;
    std::string tooltip;
    std::vector<Line> lines;  // each text a prefix: a connection failure quotes the port
  };
  // Handed to refusal_line as the advice to the user and expected back at the end of the refusal
  // text.
  const std::string refused = "correct the settings";
  // The counts follow from the bodies. With both answering, IPv4 gives good and nochg, which both
  // count as OK, and IPv6 gives good and nohost, so the tooltip says 3/4. In this table all OK is
  // green, some OK is amber and none is red; a badauth is red whatever else went well.
  const Case cases[] = {
      {.name = "auto takes IPv4 when only it answers",
       .setting = AddressFamily::Auto,
       .ipv4_body = v4_body,
       .ipv6_body = std::nullopt,
       .ipv4_requests = 1,
       .ipv6_requests = 0,
       .outcomes = {O::Updated, O::Unchanged},
       .families = {any, any},
       .status = TrayStatus::Green,
       .tooltip = "Velmora: 2/2 OK",
       .lines = {{P::Info, "2 of 2 host names updated"}}},
      {.name = "auto takes IPv6 when only it answers",
       .setting = AddressFamily::Auto,
       .ipv4_body = std::nullopt,
       .ipv6_body = v6_body,
       .ipv4_requests = 0,
       .ipv6_requests = 1,
       .outcomes = {O::Updated, O::Rejected},
       .families = {any, any},
       .status = TrayStatus::Amber,
       .tooltip = "Velmora: 1/2 OK (blad)",
       .lines = {{P::Warning, "1 of 2 host names updated"},
                 {P::Warning, "b.example: nohost \u2014 the service has no such host name"}}},
      {.name = "ipv4 with both answering",
       .setting = AddressFamily::Ipv4,
       .ipv4_body = v4_body,
       .ipv6_body = v6_body,
       .ipv4_requests = 1,
       .ipv6_requests = 0,
       .outcomes = {O::Updated, O::Unchanged},
       .families = {any, any},
       .status = TrayStatus::Green,
       .tooltip = "Velmora: 2/2 OK",
       .lines = {{P::Info, "2 of 2 host names updated"}}},
      {.name = "ipv6 with both answering",
       .setting = AddressFamily::Ipv6,
       .ipv4_body = v4_body,
       .ipv6_body = v6_body,
       .ipv4_requests = 0,
       .ipv6_requests = 1,
       .outcomes = {O::Updated, O::Rejected},
       .families = {any, any},
       .status = TrayStatus::Amber,
       .tooltip = "Velmora: 1/2 OK (blad)",
       .lines = {{P::Warning, "1 of 2 host names updated"},
                 {P::Warning, "b.example: nohost \u2014 the service has no such host name"}}},
      {.name = "ipv6 without IPv6",
       .setting = AddressFamily::Ipv6,
       .ipv4_body = v4_body,
       .ipv6_body = std::nullopt,
       .ipv4_requests = 0,
       .ipv6_requests = 0,
       .outcomes = {O::Unreachable, O::Unreachable},
       .families = {any, any},
       .status = TrayStatus::Red,
       .tooltip = "Velmora: 0/2 OK (blad)",
       .lines = {{P::Error, "0 of 2 host names updated"},
                 {P::Warning, "a.example: no IPv6 route ("},
                 {P::Warning, "b.example: no IPv6 route ("}}},
      {.name = "both with both answering",
       .setting = AddressFamily::Both,
       .ipv4_body = v4_body,
       .ipv6_body = v6_body,
       .ipv4_requests = 1,
       .ipv6_requests = 1,
       .outcomes = {O::Updated, O::Updated, O::Unchanged, O::Rejected},
       .families = {v4, v6, v4, v6},
       .status = TrayStatus::Amber,
       .tooltip = "Velmora: 3/4 OK (blad)",
       .lines = {{P::Warning, "3 of 4 updates done, each host name over IPv4 and over IPv6"},
                 {P::Warning,
                  "b.example (IPv6): nohost \u2014 the service has no such host name"}}},
      {.name = "both without IPv6",
       .setting = AddressFamily::Both,
       .ipv4_body = v4_body,
       .ipv6_body = std::nullopt,
       .ipv4_requests = 1,
       .ipv6_requests = 0,
       .outcomes = {O::Updated, O::Unreachable, O::Unchanged, O::Unreachable},
       .families = {v4, v6, v4, v6},
       .status = TrayStatus::Amber,
       .tooltip = "Velmora: 2/4 OK (blad)",
       .lines = {{P::Warning, "2 of 4 updates done, each host name over IPv4 and over IPv6"},
                 {P::Warning, "a.example (IPv6): no IPv6 route ("},
                 {P::Warning, "b.example (IPv6): no IPv6 route ("}}},
      {.name = "both without IPv4",
       .setting = AddressFamily::Both,
       .ipv4_body = std::nullopt,
       .ipv6_body = v6_body,
       .ipv4_requests = 0,
       .ipv6_requests = 1,
       .outcomes = {O::Unreachable, O::Updated, O::Unreachable, O::Rejected},
       .families = {v4, v6, v4, v6},
       .status = TrayStatus::Amber,
       .tooltip = "Velmora: 1/4 OK (blad)",
       .lines = {{P::Warning, "1 of 4 updates done, each host name over IPv4 and over IPv6"},
                 {P::Warning, "a.example (IPv4): no IPv4 route ("},
                 {P::Warning, "b.example (IPv4): no IPv4 route ("},
                 {P::Warning,
                  "b.example (IPv6): nohost \u2014 the service has no such host name"}}},
      {.name = "a refusal over one family stops the updates",
       .setting = AddressFamily::Both,
       .ipv4_body = v4_body,
       .ipv6_body = "badauth\nbadauth\n",
       .ipv4_requests = 1,
       .ipv6_requests = 1,
       .outcomes = {O::Updated, O::Refused, O::Unchanged, O::Refused},
       .families = {v4, v6, v4, v6},
       .status = TrayStatus::Red,
       .tooltip = "Velmora: bledne dane logowania \u2014 popraw ustawienia",
       .lines = {{P::Error,
                  "a.example (IPv6): badauth \u2014 the service refused the login; " + refused}}},
  };
  const bool has_ipv6 = testing::DualStackHttpsServer::ipv6_loopback_available();
  std::size_t not_run = 0;
  for (const Case& c : cases) {
    // Without IPv6 on loopback only the cases without an IPv6 stand-in can run.
    if (c.ipv6_body && !has_ipv6) {
      // Counted rather than dropped silently, so that the end of the test can report the cases
      // that did not run.
      ++not_run;
      continue;
    }
    // A missing body becomes an empty handler, which tells the server to leave that address
    // without a listener.
    const auto handler = [](const std::optional<std::string>& body) {
      return body ? TestHttpsServer::reply(200, *body) : TestHttpsServer::Handler();
    };
    testing::DualStackHttpsServer server(shared_loopback_identity(), handler(c.ipv4_body),
                                         handler(c.ipv6_body));
    // Far longer than any case takes: a family out of reach is told at once, not at the
    // time-out. Gone before the server, which then stops at once.
    auto client = make_test_client(shared_test_ca().cert_pem(), std::chrono::seconds(60));
    Config settings = account({"a.example", "b.example"});
    settings.address_family = c.setting;
    PassEnd end;
    end.report = run_pass(*client, settings, server.url());
    // Set by hand from the report, so it must come after run_pass. It decides between the refusal
    // texts and the ordinary ones in the tray and in the lines.
    end.stopped = end.report.first_fatal() != nullptr;
    const PassReport& report = end.report;

    EXPECT_EQ(server.ipv4_requests().size(), c.ipv4_requests) << c.name;
    EXPECT_EQ(server.ipv6_requests().size(), c.ipv6_requests) << c.name;
    // Each family that is used gets the complete request with both names and the login; the names
    // are not divided between the two.
    for (const auto& seen : {server.ipv4_requests(), server.ipv6_requests()}) {
      for (const SeenRequest& request : seen) {
        EXPECT_EQ(request.target, "/?hostname=a.example,b.example") << c.name;
        EXPECT_EQ(request.authorization, "Basic dXNlcjpwYXNz") << c.name;
      }
    }
    EXPECT_EQ(report.outcomes, c.outcomes) << c.name;
    std::vector<IpFamily> families;
    for (const HostResult& result : report.results) families.push_back(result.family);
    EXPECT_EQ(families, c.families) << c.name;
    EXPECT_EQ(report.per_family(), c.setting == AddressFamily::Both) << c.name;

    // Derived from the expected outcomes instead of being one more column in the table: the pass
    // counts as a transport failure as soon as one entry is Unreachable.
    const bool unreachable =
        std::find(c.outcomes.begin(), c.outcomes.end(), O::Unreachable) != c.outcomes.end();
    EXPECT_EQ(report.transport_failed(), unreachable) << c.name;
    for (const HttpError& error : report.transport) {
      EXPECT_EQ(error.kind, TransportFailure::NoRoute) << c.name << ": " << error.text;
    }
    for (std::size_t i = 0; i < report.results.size(); ++i) {
      if (report.outcomes[i] != O::Unreachable) continue;
      // With the Ipv6 setting the result says only Any, so the missing family has to come from the
      // setting; with Both it comes from the result. The table has no unreachable entry under Auto
      // or Ipv4, for which this choice would not name a family.
      const IpFamily held = c.setting == AddressFamily::Ipv6 ? v6 : report.results[i].family;
      // What the tooltip and the page show for it.
      const std::string shown = "no " + std::string(ip_family_label(held)) + " route for url (" +
                                server.url() + "?hostname=a.example,b.example): ";
      EXPECT_EQ(report.results[i].message.str().rfind(shown, 0), 0u)
          << c.name << ": " << report.results[i].message;
    }

    EXPECT_EQ(tray_view(end), (TrayView{c.status, c.tooltip})) << c.name;
    // A stopped pass is told in a single refusal line, in place of the summary and the line for
    // each name.
    const std::vector<Line> lines =
        end.stopped ? std::vector{refusal_line(report, refused, {})} : pass_lines(report, {});
    // The sizes must agree before the loop reads both lists with the same index.
    ASSERT_EQ(lines.size(), c.lines.size()) << c.name;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].priority, c.lines[i].priority) << c.name << ": " << lines[i].text;
      EXPECT_EQ(lines[i].text.rfind(c.lines[i].text, 0), 0u) << c.name << ": " << lines[i].text;
    }

    // The page's answer names the family only where there is one per name.
    const nlohmann::ordered_json answer = host_results_to_json(report.results);
    for (std::size_t i = 0; i < report.results.size(); ++i) {
      // For an entry of family Any this holds "ipv6" by default, but the check below then expects
      // an empty string and does not use it.
      const char* family = c.families[i] == v4 ? "ipv4" : "ipv6";
      // value() returns "" when the key is missing, so this also checks that the key is left out
      // for Any.
      EXPECT_EQ(answer[i].value("family", ""), c.families[i] == any ? "" : family) << c.name;
    }
    // Repeated here because the length must also count the family key, which the length test above
    // does not cover.
    EXPECT_EQ(host_results_json_length(report.results), answer.dump().size()) << c.name;
  }
  // Comes last so that the cases which can run have run. A failure among them still fails the test
  // in spite of the skip.
  if (not_run > 0) GTEST_SKIP() << not_run << " cases need ::1, which this machine lacks";
}

// Settings without the key, a file of 2.0.0 or a page record, read as "auto": one request,
// the one the program has always sent, over whichever family answers.
TEST(AddressFamilies, SettingsWithoutTheKeySendTheRequestOfBefore) {
  const Expected<Config> from_file = parse_config_toml(
      "hosts = [\"a.example\", \"b.example\"]\nusername = \"user\"\npassword = \"pass\"\n"
      "interval = 5\nlang = \"en\"\n");
  const Expected<Config> from_page = config_from_json(nlohmann::json::parse(
      R"({"hosts":["a.example","b.example"],"username":"user","password":"pass","interval":5})"));
  // Both are dereferenced below, which is valid only when they hold a value.
  ASSERT_TRUE(from_file && from_page);
  for (const Config& settings : {*from_file, *from_page}) {
    EXPECT_EQ(settings.address_family, AddressFamily::Auto);
    TestHttpsServer server(shared_loopback_identity(),
                           TestHttpsServer::reply(200, "good\nnochg\n"));
    auto client = make_test_client();
    const PassReport report = run_pass(*client, settings, server.url());
    const std::vector<SeenRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/?hostname=a.example,b.example");
    EXPECT_EQ(seen[0].authorization, "Basic dXNlcjpwYXNz");
    EXPECT_EQ(seen[0].user_agent, "velmora-client-cpp/2.0.0 (linux)");
    // The dump is compared as a whole, so a family key added under Auto would be noticed here.
    EXPECT_EQ(host_results_to_json(report.results).dump(),
              R"([{"hostname":"a.example","ok":true,"fatal":false,"message":"good"},)"
              R"({"hostname":"b.example","ok":true,"fatal":false,"message":"nochg"}])");
  }
}

}  // namespace
}  // namespace velmora
