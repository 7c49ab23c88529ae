/*
 * Each test serves a manifest from a local HTTPS server, runs the release check against it and
 * reads the version left in the application's state. check_release_once has finished its work when
 * it returns, so most tests read `update_version` straight afterwards; the periodic check runs on
 * its own thread and is judged by the requests the server saw. The manifest, or the URL it is
 * fetched from, must be set before the check starts. Together the tests fix which member of the
 * manifest counts, when a stored version may change, and which replies leave it as it was.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include "core/platform.hpp"
#include "core/release_check.hpp"
#include "core/update.hpp"
#include "test_service.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::TestApp;

// Manifest text with OWN standing for this system's member and OTHER for another system's.
std::string manifest_for_this_system(std::string text) {
  // The marks are capitals and the search is case-sensitive, so the lower-case "other" member in
  // one row stays as written. On Linux {"OWN":"2.2.0"} becomes {"linux":"2.2.0"}.
  const std::string own(platform::system_name());
  // Must differ from `own`, or the rows about another system would describe this one.
  const std::string other = own == "linux" ? "macos" : "linux";
  for (const auto& [mark, name] : {std::pair{"OWN", own}, std::pair{"OTHER", other}}) {
    // The search resumes where the name was just inserted, so it ends only because a system name
    // does not contain its own mark.
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      text.replace(at, std::string_view(mark).size(), name);
    }
  }
  return text;
}

// A new TestApp for each row starts with nothing stored, so nullopt means the manifest was turned
// down.
TEST(ReleaseCheck, RecordsOnlyANewerVersion) {
  struct Case {
    const char* name;
    int status = 200;
    const char* manifest;
    std::optional<std::string> stored = std::nullopt;
  };
  // The rows put the running version at 2.0.0: an equal version is not recorded and 2.0.1 is. This
  // system's member decides whenever it is present, even if it is older (1.9.0 beside a general
  // 3.0.0) or no text; there is no falling back to "version". Another system's member is ignored
  // whatever it holds. Parts compare as numbers, since as text "10.0.0" would sort before "2.0.0".
  // The HTTP status plays no part: the 503 row's body is still used.
  const Case cases[] = {
      {.name = "newer general version", .manifest = R"({"version":"2.0.1"})", .stored = "2.0.1"},
      {.name = "same version", .manifest = R"({"version":"2.0.0"})"},
      {.name = "this system's member first",
       .manifest = R"({"OWN":"2.2.0","version":"2.1.0"})",
       .stored = "2.2.0"},
      {.name = "older member of this system wins the choice",
       .manifest = R"({"OWN":"1.9.0","version":"3.0.0"})"},
      {.name = "member of this system that is no text",
       .manifest = R"({"OWN":3,"version":"3.0.0"})"},
      {.name = "another system's release is not offered", .manifest = R"({"OTHER":"9.0.0"})"},
      {.name = "another system's member does not hide the general version",
       .manifest = R"({"OTHER":"9.0.0","version":"2.1.0"})",
       .stored = "2.1.0"},
      {.name = "another system's member that is no text is ignored",
       .manifest = R"({"OTHER":[],"version":"2.1.0"})",
       .stored = "2.1.0"},
      {.name = "general version that is no text", .manifest = R"({"version":3})"},
      {.name = "numbers compare as numbers",
       .manifest = R"({"version":"10.0.0","other":[1]})",
       .stored = "10.0.0"},
      {.name = "text kept exactly",
       .manifest = R"({"version":"+2.1.0-rc1"})",
       .stored = "+2.1.0-rc1"},
      {.name = "error status with a good body",
       .status = 503,
       .manifest = R"({"version":"2.3.0"})",
       .stored = "2.3.0"},
      {.name = "not JSON", .manifest = "<html>version 9.0.0</html>"},
      {.name = "array", .manifest = R"(["9.0.0"])"},
      {.name = "string", .manifest = R"("9.0.0")"},
      {.name = "no member", .manifest = R"({"latest":"9.0.0"})"},
  };
  for (const Case& c : cases) {
    TestApp t(Config{});
    t.set_manifest(c.status, manifest_for_this_system(c.manifest));
    check_release_once(t.app);
    EXPECT_EQ(t.state.update_version->get(), c.stored) << c.name;
  }
}

#ifdef __linux__
// The other tests build their manifests from system_name(), so a wrong name there would match
// itself. Here the member name is spelled out, and 2.5.0 must win over both the higher 7.0.0 and
// the general 2.4.0.
TEST(ReleaseCheck, LinuxReadsTheLinuxMember) {
  TestApp t(Config{});
  t.set_manifest(200, R"({"macos":"7.0.0","linux":"2.5.0","version":"2.4.0"})");
  check_release_once(t.app);
  EXPECT_EQ(t.state.update_version->get(), "2.5.0");
}
#endif

// One application goes through all five checks, because the rule is about what a later check does
// to an earlier result. A manifest with the running version, an older one or unreadable text
// leaves 2.4.0 in place; a higher version still replaces it.
TEST(ReleaseCheck, AStoredVersionIsNeverEmptied) {
  TestApp t(Config{});
  t.set_manifest(200, R"({"version":"2.4.0"})");
  check_release_once(t.app);
  for (const char* later : {R"({"version":"2.0.0"})", "garbage", R"({"version":"1.0.0"})"}) {
    t.set_manifest(200, later);
    check_release_once(t.app);
    EXPECT_EQ(t.state.update_version->get(), "2.4.0") << later;
  }
  t.set_manifest(200, R"({"version":"2.5.0"})");
  check_release_once(t.app);
  EXPECT_EQ(t.state.update_version->get(), "2.5.0");
}

TEST(ReleaseCheck, ChecksAtOnceThenEveryPeriodWithoutCredentials) {
  // The second value is the time between checks. With 300 ms the third request is due about 600 ms
  // after the start.
  TestApp t(Config{}, Timing{60s, 300ms});
  t.set_manifest(200, R"({"version":"2.0.0"})");
  // Declared after `t`, so it is destroyed first: the jthread requests a stop and joins while the
  // application it uses still exists.
  std::jthread check = start_release_check(t.app);
  const auto manifest_requests = [&] {
    std::vector<testing::SeenRequest> found;
    for (const auto& seen : t.server->requests()) {
      if (seen.target == "/client/version.json") found.push_back(seen);
    }
    return found;
  };
  // Bounds the polling, so a check that never repeats fails the assertion below instead of hanging
  // the test.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (manifest_requests().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const auto seen = manifest_requests();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0].user_agent, user_agent());
  EXPECT_EQ(seen[0].authorization, "");
}

// Blanks after the object are valid JSON, so only the length differs between the rows. The
// manifest itself is 19 bytes: 4019 bytes in all are accepted, while 1048595 are not, though both
// say 2.0.1.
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

TEST(ReleaseCheck, FollowsRedirectsWithinTheHostAndPort) {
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
    // This server answers with 2.0.1 and is the target of the redirect to another port. Following
    // that redirect would record 2.0.1, so nullopt proves it was refused.
    t.set_manifest(200, R"({"version":"2.0.1"})");
    testing::TestHttpsServer moved(
        testing::shared_loopback_identity(),
        [&](const httplib::Request& request, httplib::Response& res) {
          if (request.path == "/client/version.json") {
            res.set_content(R"({"version":"2.0.2"})", "application/json");
          } else {
            // A bare path stays on the server that answered; the full URL leads to the other
            // server, which has the same host but a different port.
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

// With no connection there is no reply to judge. The check must return normally and leave the
// state without a version.
TEST(ReleaseCheck, UnreachableManifestChangesNothing) {
  TestApp t(Config{});
  t.state.endpoints.manifest_url =
      "https://127.0.0.1:" + std::to_string(testing::closed_port()) + "/client/version.json";
  check_release_once(t.app);
  EXPECT_EQ(t.state.update_version->get(), std::nullopt);
}

}  // namespace
}  // namespace velmora
