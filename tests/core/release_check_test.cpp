#include <gtest/gtest.h>

#include "test_service.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::TestApp;

TEST(ReleaseCheck, RecordsOnlyANewerVersion) {
  struct Case {
    const char* name;
    int status;
    const char* manifest;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {"newer general version", 200, R"({"version":"2.0.1"})", "2.0.1"},
      {"same version", 200, R"({"version":"2.0.0"})", std::nullopt},
      {"platform member first", 200, R"({"macos":"2.2.0","version":"2.1.0"})", "2.2.0"},
      {"older platform member wins the choice", 200, R"({"macos":"1.9.0","version":"3.0.0"})",
       std::nullopt},
      {"platform member that is no text", 200, R"({"macos":3,"version":"3.0.0"})", std::nullopt},
      {"general version that is no text", 200, R"({"version":3})", std::nullopt},
      {"numbers compare as numbers", 200, R"({"version":"10.0.0","other":[1]})", "10.0.0"},
      {"text kept exactly", 200, R"({"version":"+2.1.0-rc1"})", "+2.1.0-rc1"},
      {"error status with a good body", 503, R"({"version":"2.3.0"})", "2.3.0"},
      {"not JSON", 200, "<html>version 9.0.0</html>", std::nullopt},
      {"array", 200, R"(["9.0.0"])", std::nullopt},
      {"string", 200, R"("9.0.0")", std::nullopt},
      {"no member", 200, R"({"latest":"9.0.0"})", std::nullopt},
  };
  for (const Case& c : cases) {
    TestApp t(Config{});
    t.set_manifest(c.status, c.manifest);
    check_release_once(t.app);
    EXPECT_EQ(t.state.update_version->get(), c.stored) << c.name;
  }
}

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
  TestApp t(Config{}, Timing{60s, 300ms});
  t.set_manifest(200, R"({"version":"2.0.0"})");
  std::jthread check = start_release_check(t.app);
  const auto manifest_requests = [&] {
    std::vector<testing::SeenRequest> found;
    for (const auto& seen : t.server->requests()) {
      if (seen.target == "/client/version.json") found.push_back(seen);
    }
    return found;
  };
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (manifest_requests().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const auto seen = manifest_requests();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0].user_agent, user_agent());
  EXPECT_EQ(seen[0].authorization, "");
}

TEST(ReleaseCheck, UnreachableManifestChangesNothing) {
  TestApp t(Config{});
  t.state.endpoints.manifest_url =
      "https://127.0.0.1:" + std::to_string(testing::closed_port()) + "/client/version.json";
  check_release_once(t.app);
  EXPECT_EQ(t.state.update_version->get(), std::nullopt);
}

}  // namespace
}  // namespace velmora
