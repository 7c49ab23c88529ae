/*
 * Runs the DNS update passes and the check for a newer release. update_loop repeats passes with
 * the subscribed settings, while tray_update_now and page_update each run a single pass on the
 * caller's thread. The release check works on a thread of its own and meets the loop only in
 * app.state.update_version, which it sets and the loop reads after a pass. Both threads hold App
 * by reference, so App must outlive them.
 */
#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/utf8.hpp"
#include "core/version.hpp"

namespace velmora {
namespace {

// Tells the tray what a finished list of results means.
void report(App& app, const std::vector<HostResult>& results) {
  app.shell.set_tray_icon(summary_status(results));
  app.shell.set_tooltip(format_tooltip(results));
}

// A manifest names a version or two; anything much longer is not one.
constexpr std::size_t kManifestBodyLimit = 16 * 1024;

std::vector<HostResult> run_update(App& app, const Config& settings) {
  return update_hosts(*app.state.http_client, settings, app.state.endpoints.update_url);
}

}  // namespace

void update_loop(App& app, Subscription<Config> config_rx, std::stop_token stop) {
  while (!stop.stop_requested()) {
    // One copy serves the whole pass; settings that change meanwhile count from the next one.
    const Config settings = config_rx.current();
    if (settings.hosts.empty() || settings.username.empty()) {
      config_rx.wait_changed(stop);
      continue;
    }
    // An interval of 0 counts as 1, so that passes do not follow each other without a pause.
    const std::uint64_t minutes = std::max<std::uint64_t>(settings.interval, 1);
    app.shell.set_tray_icon(TrayStatus::Amber);
    app.shell.set_tooltip(std::string(kTooltipUpdating));
    const std::vector<HostResult> results = run_update(app, settings);
    // A stop requested during the pass leaves the tray untouched.
    if (stop.stop_requested()) return;

    // A single fatal result suspends the loop for all hosts, and the first one supplies the
    // tooltip.
    const auto fatal =
        std::find_if(results.begin(), results.end(), [](const HostResult& r) { return r.fatal; });
    if (fatal != results.end()) {
      app.shell.set_tray_icon(TrayStatus::Red);
      app.shell.set_tooltip(fatal_tooltip(fatal_description(reply_code(fatal->message))));
      // Suspended: a rejected login would only be rejected again until new settings arrive.
      config_rx.wait_changed(stop);
      continue;
    }
    report(app, results);
    // Has to follow report, whose icon it replaces; the pass results stay part of the tooltip.
    if (const std::optional<std::string> newer = app.state.update_version->get()) {
      app.shell.set_tray_icon(TrayStatus::NewerRelease);
      app.shell.set_tooltip(newer_release_tooltip(*newer, format_tooltip(results)));
    }
    // The delay runs from the end of the pass. Saturate rather than wrap for huge intervals.
    const auto now = std::chrono::steady_clock::now();
    const auto max_wait = std::chrono::steady_clock::time_point::max() - now;
    const auto per_minute =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(app.timing.minute);
    // With nanosecond ticks and a minute of 60 s, the cap lies near 153.7 million minutes, less
    // the clock's present reading. Dividing first avoids the overflow that multiplying would
    // cause, and the count check avoids a division by zero.
    const auto delay =
        per_minute.count() > 0 && minutes > static_cast<std::uint64_t>(max_wait / per_minute)
            ? max_wait
            : per_minute * static_cast<std::int64_t>(minutes);
    config_rx.wait_until(now + delay, stop);
  }
}

std::jthread start_update_loop(App& app, Subscription<Config> config_rx) {
  // Mutable because the subscription is moved on into update_loop; the token is the jthread's own,
  // so destroying the thread asks the loop to stop.
  return std::jthread([&app, rx = std::move(config_rx)](std::stop_token stop) mutable {
    update_loop(app, std::move(rx), stop);
  });
}

void tray_update_now(App& app) {
  const Config settings = app.state.config_tx.current();
  // Checked before the icon turns amber, since no report would follow to change it back.
  if (settings.hosts.empty()) return;
  app.shell.set_tray_icon(TrayStatus::Amber);
  report(app, run_update(app, settings));
}

// Leaves the tray alone: the caller gets the results, or a text when a missing setting prevented
// the pass.
std::variant<std::vector<HostResult>, std::string> page_update(App& app) {
  const Config settings = app.state.config_tx.current();
  if (settings.hosts.empty() || settings.username.empty() || settings.password.empty()) {
    return std::string(kNotConfigured);
  }
  return run_update(app, settings);
}

void check_release_once(App& app) {
  HttpRequest request;
  request.url = app.state.endpoints.manifest_url;
  request.user_agent = user_agent();
  request.max_body = kManifestBodyLimit;
  const HttpResult outcome = app.state.http_client->get(std::move(request)).get();
  const auto* response = std::get_if<HttpResponse>(&outcome);
  if (!response || !response->body_complete) return;
  // Malformed text gives a discarded value instead of an exception, which would end the program if
  // it left the release thread.
  const auto manifest = nlohmann::json::parse(decode_utf8_lossy(response->body), nullptr,
                                              /*allow_exceptions=*/false);
  if (manifest.is_discarded() || !manifest.is_object()) return;
  // "macos" wins over "version": with 1.1.9 and 1.2.0 the candidate is 1.1.9. A "macos" that is
  // not a string ends the check without trying "version".
  auto member = manifest.find("macos");
  if (member == manifest.end()) member = manifest.find("version");
  if (member == manifest.end() || !member->is_string()) return;
  const auto& candidate = member->get_ref<const std::string&>();
  if (semver_gt(candidate, kAppVersion)) app.state.update_version->set(candidate);
}

std::jthread start_release_check(App& app) {
  return std::jthread([&app](std::stop_token stop) {
    std::mutex lock;
    // Never notified: it serves as a sleep that a stop request cuts short, and the false predicate
    // keeps spurious wake-ups from ending it early.
    std::condition_variable_any never;
    while (!stop.stop_requested()) {
      check_release_once(app);
      std::unique_lock guard(lock);
      never.wait_for(guard, stop, app.timing.release_check_period, [] { return false; });
    }
  });
}

}  // namespace velmora
