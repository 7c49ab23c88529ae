// The client and the update request against servers that redirect, misbehave or flood.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <fstream>

#include "core/app.hpp"
#include "core/release_check.hpp"
#include "core/scheduler.hpp"
#include "core/tray_texts.hpp"
#include "https_server.hpp"
#include "sanitized.hpp"
#include "test_service.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::account;
using testing::make_test_client;
using testing::RawTlsServer;
using testing::TestHttpsServer;

const testing::CertificateAndKey& identity() {
  return testing::shared_loopback_identity();
}

std::string no_reply() {
  return std::string(kNoReply);
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

std::string euro_signs(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "\u20ac";
  return text;
}

TEST(Redirects, FollowedToTenHopsOverHttpsAndOnlyWithinTheHostAndPort) {
  // "elsewhere" is the same stand-in reached by another host name or port: a reply from there
  // does not come from the host the request (and its credentials) was made for.
  TestHttpsServer elsewhere(identity(), TestHttpsServer::reply(200, "good elsewhere"));
  const std::string other_name = "https://localhost:" + std::to_string(elsewhere.port());
  const std::string other_port = "https://127.0.0.1:" + std::to_string(elsewhere.port());
  const std::string closed = "https://127.0.0.1:" + std::to_string(testing::closed_port());
  std::string home_origin;
  TestHttpsServer home(identity(), [&](const httplib::Request& request, httplib::Response& res) {
    const auto redirect = [&](const std::string& to) {
      res.set_redirect(to, 302);
      res.set_content("moved, not a reply line\n", "text/plain");
    };
    const std::string& path = request.path;
    if (path.starts_with("/hop/") && path != "/hop/0") {
      redirect("/hop/" + std::to_string(std::stoi(path.substr(5)) - 1));
    } else if (path == "/loop") {
      redirect("/loop?again");
    } else if (path == "/plain") {
      redirect("http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/");
    } else if (path == "/same-origin") {
      redirect(home_origin + "/hop/0");
    } else if (path == "/other-name") {
      redirect(other_name + "/");
    } else if (path == "/other-port") {
      redirect(other_port + "/?hostname=a");
    } else if (path == "/closed-port") {
      redirect(closed + "/");
    } else if (path == "/long-name") {
      // Named in the error text only in part, cut at a character's start.
      redirect("https://" + euro_signs(1000) + ".example/");
    } else if (path == "/away-after-a-hop") {
      redirect("/other-name");
    } else {
      res.set_content("good home", "text/plain");
    }
  });
  home_origin = "https://127.0.0.1:" + std::to_string(home.port());
  struct Case {
    const char* path;
    std::string message;  // exact, or with `cause_from_libcurl` the start of a failure
    bool cause_from_libcurl = false;
    std::size_t home_requests = 0;
  };
  const std::string basic = "Basic dXNlcjpwYXNz";
  const auto refused = [&](const char* path, const std::string& origin) {
    return "error following redirect for url (" + home.url(path) +
           "?hostname=a): redirect to another host or port refused (" + origin + ")";
  };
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
  std::size_t home_seen = 0;
  for (const Case& c : cases) {
    const std::string endpoint = home.url(c.path);
    const auto results = update_hosts(*client, account({"a"}), endpoint);
    ASSERT_EQ(results.size(), 1u);
    const std::string& message = results[0].message;
    if (c.cause_from_libcurl) {
      EXPECT_TRUE(starts_with(message, c.message + endpoint + "?hostname=a): "))
          << c.path << ": " << message;
    } else {
      EXPECT_EQ(message, c.message) << c.path;
    }
    const auto at_home = home.requests();
    ASSERT_EQ(at_home.size() - home_seen, c.home_requests) << c.path;
    for (std::size_t i = home_seen; i < at_home.size(); ++i) {
      EXPECT_EQ(at_home[i].authorization, basic) << c.path << " hop " << i - home_seen;
    }
    EXPECT_TRUE(elsewhere.requests().empty()) << c.path << ": asked another host";
    home_seen = at_home.size();
  }
}

TEST(Redirects, ReleaseCheckFollowsThemWithinTheHostAndPort) {
  struct Case {
    const char* name;
    bool same_server;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {.name = "to another path", .same_server = true, .stored = "2.0.2"},
      {.name = "to another port", .same_server = false, .stored = std::nullopt},
  };
  for (const Case& c : cases) {
    testing::TestApp t(Config{});
    t.set_manifest(200, R"({"version":"2.0.1"})");
    TestHttpsServer moved(identity(), [&](const httplib::Request& request, httplib::Response& res) {
      if (request.path == "/client/version.json") {
        res.set_content(R"({"version":"2.0.2"})", "application/json");
      } else {
        res.set_redirect(c.same_server ? std::string("/client/version.json")
                                       : t.server->url("/client/version.json"),
                         301);
      }
    });
    t.state.endpoints.manifest_url = moved.url("/old/version.json");
    check_release_once(t.app);
    EXPECT_EQ(t.state.update_version->get(), c.stored) << c.name;
  }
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
    TestHttpsServer server(identity(), c.handler);
    auto client = make_test_client();
    std::vector<std::string> names;
    for (std::size_t i = 0; i < c.names; ++i) names.push_back("h" + std::to_string(i));
    const auto results = update_hosts(*client, account(names), server.url());
    ASSERT_EQ(results.size(), c.names) << c.name;
    for (const HostResult& result : results) {
      if (c.read) {
        EXPECT_TRUE(result.ok) << c.name << ": " << result.message;
      } else {
        EXPECT_EQ(result, (HostResult{result.hostname, false, false, no_reply()})) << c.name;
      }
    }
  }
}

TEST(ReleaseCheck, OverlongManifestIsNotRead) {
  struct Case {
    const char* name;
    std::size_t padding;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {.name = "padded to a few KiB", .padding = 4000, .stored = "2.0.1"},
      {.name = "padded to a megabyte", .padding = 1 << 20, .stored = std::nullopt},
  };
  for (const Case& c : cases) {
    testing::TestApp t(Config{});
    t.set_manifest(200, R"({"version":"2.0.1"})" + std::string(c.padding, ' '));
    check_release_once(t.app);
    EXPECT_EQ(t.state.update_version->get(), c.stored) << c.name;
  }
}

TEST(UpdateHosts, BrokenRepliesAreSendingErrors) {
  struct Case {
    const char* name;
    std::string answer;
    bool transport_failure;  // else the head was whole and only the body failed
  };
  const Case cases[] = {
      {.name = "head cut off inside a header",
       .answer = "HTTP/1.1 200 OK\r\nContent-Type: text/pl",
       .transport_failure = true},
      {.name = "head cut off after the status line",
       .answer = "HTTP/1.1 200 OK\r\n",
       .transport_failure = true},
      {.name = "a server that speaks another protocol",
       .answer = "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n",
       .transport_failure = true},
      {.name = "body cut off",
       .answer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ngood\n",
       .transport_failure = false},
  };
  auto client = make_test_client();
  for (const Case& c : cases) {
    RawTlsServer server(identity(), c.answer, /*close_after=*/true);
    const auto results = update_hosts(*client, account({"a", "b"}), server.url());
    ASSERT_EQ(results.size(), 2u) << c.name;
    for (const HostResult& result : results) {
      EXPECT_FALSE(result.ok || result.fatal) << c.name;
      if (c.transport_failure) {
        const std::string prefix =
            "error sending request for url (" + server.url() + "?hostname=a,b): ";
        EXPECT_TRUE(starts_with(result.message, prefix)) << c.name << ": " << result.message;
        EXPECT_GT(result.message.str().size(), prefix.size()) << c.name << " has no cause";
      } else {
        EXPECT_EQ(result.message, no_reply()) << c.name;
      }
    }
  }
}

TEST(HttpClient, TrustsEveryRootOfTheBundleAndNothingElse) {
  const testing::TestCa first("First Root"), last("Last Root"), outsider("Not Built In");
  const std::string bundle =
      first.cert_pem() + "\n" + testing::shared_test_ca().cert_pem() + last.cert_pem();
  struct Case {
    const testing::TestCa* issuer;
    bool trusted;
  };
  const Case cases[] = {
      {.issuer = &first, .trusted = true},
      {.issuer = &testing::shared_test_ca(), .trusted = true},
      {.issuer = &last, .trusted = true},
      {.issuer = &outsider, .trusted = false},
  };
  for (const Case& c : cases) {
    TestHttpsServer server(c.issuer->issue_for_loopback(), TestHttpsServer::reply(200, "good"));
    auto client = make_test_client(bundle);  // gone before the server, which then stops at once
    const auto results = update_hosts(*client, account({"a"}), server.url());
    EXPECT_EQ(results.at(0).ok, c.trusted) << results[0].message;
  }
}

TEST(HttpClient, ClosesAnIdleConnectionWhenItsTimeIsUp) {
  RawTlsServer server(identity(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ngood",
                      /*close_after=*/false);
  auto client = make_test_client(testing::shared_test_ca().cert_pem(), 5s, 1s);
  const auto fetch = [&] {
    const HttpResult outcome = client->get({server.url(), "t", {}}).get();
    return outcome ? outcome->body : outcome.error();
  };
  ASSERT_EQ(fetch(), "good");
  // Closed by the client without another transfer to prompt it, well before this bound.
  EXPECT_TRUE(server.wait_for_client_close(8s));
  EXPECT_EQ(fetch(), "good");
  EXPECT_EQ(server.connections(), 2);
}

std::string decode_basic(const std::string& header) {
  const std::string prefix = "Basic ";
  if (!starts_with(header, prefix)) return "(no Basic header: " + header + ")";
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
  TestHttpsServer server(identity(), TestHttpsServer::reply(200, "good"));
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
    if (starts_with(line, "VmHWM:")) peak_kib = std::stol(line.substr(6));
  }
  const std::string& message = results.front().message;
  // The text quotes the start of the URL: its whole would be repeated for every name.
  const bool faithful = results.size() == kNames &&
                        starts_with(message, "error sending request for url (" + endpoint +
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

}  // namespace
}  // namespace velmora
