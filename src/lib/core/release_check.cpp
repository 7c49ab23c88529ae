/*
 * Fetches the release manifest, picks the entry for this system and stores its version when that
 * is newer than the running one. A background thread repeats this, and a failed attempt just waits
 * for the next period.
 */
#include "core/release_check.hpp"

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/platform.hpp"
#include "core/update.hpp"
#include "core/utf8.hpp"
#include "core/version.hpp"

namespace velmora {
namespace {

// A manifest names a version or two; anything much longer is not one.
constexpr std::size_t kManifestBodyLimit = std::size_t{16} * 1024;

}  // namespace

void check_release_once(App& app) {
  HttpRequest request;
  request.url = app.state.endpoints.manifest_url;
  request.user_agent = user_agent();
  request.max_body = kManifestBodyLimit;
  const HttpResult response = app.state.http_client->get(std::move(request)).get();
  if (!response || !response->body_complete) return;
  const auto manifest = nlohmann::json::parse(decode_utf8_lossy(response->body), nullptr,
                                              /*allow_exceptions=*/false);
  if (manifest.is_discarded() || !manifest.is_object()) return;
  // The system's own entry wins over "version"; if it is there but not a string, the check ends
  // without falling back.
  auto member = manifest.find(platform::system_name());
  if (member == manifest.end()) member = manifest.find("version");
  if (member == manifest.end() || !member->is_string()) return;
  const auto& candidate = member->get_ref<const std::string&>();
  if (semver_gt(candidate, kAppVersion)) app.state.update_version->set(candidate);
}

// The thread holds app by reference, so app must outlive it. A stop asked for during a request
// takes effect once the request has ended.
std::jthread start_release_check(App& app) {
  return std::jthread([&app](const std::stop_token& stop) {
    std::mutex lock;
    std::condition_variable_any never;
    while (!stop.stop_requested()) {
      check_release_once(app);
      std::unique_lock guard(lock);
      // The predicate stays false, so a spurious wake-up does not cut the period short; a stop
      // does.
      never.wait_for(guard, stop, app.timing.release_check_period, [] { return false; });
    }
  });
}

}  // namespace velmora
