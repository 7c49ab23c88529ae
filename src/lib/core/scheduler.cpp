#include "core/scheduler.hpp"

#include <algorithm>

#include "core/boot_clock.hpp"
#include "core/tray_texts.hpp"

namespace velmora {
namespace {

// Tells the tray what a finished list of results means.
void report(App& app, const std::vector<HostResult>& results) {
  app.shell.set_tray_icon(summary_status(results));
  app.shell.set_tooltip(format_tooltip(results));
}

std::vector<HostResult> run_update(App& app, const Config& settings) {
  return update_hosts(*app.state.http_client, settings, app.state.endpoints.update_url);
}

// The deadline on the clock that condition variables wait on. The steady clock stops while
// the machine sleeps, so a wait may end late after a suspend; the wake-up nudge from the shell
// then makes the loop look at the suspend-aware clock again.
std::chrono::steady_clock::time_point steady_deadline(BootClock::time_point due) {
  const auto now = BootClock::now();
  if (due <= now) return std::chrono::steady_clock::now();
  const auto left = due - now;
  const auto steady_now = std::chrono::steady_clock::now();
  const auto room = std::chrono::duration_cast<BootClock::duration>(
      std::chrono::steady_clock::time_point::max() - steady_now);
  return left >= room
             ? std::chrono::steady_clock::time_point::max()
             : steady_now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
}

// The interval in the clock's units; saturates rather than wraps for huge intervals.
BootClock::duration interval_length(const Timing& timing, std::uint64_t minutes) {
  const auto per_minute = std::chrono::duration_cast<BootClock::duration>(timing.minute);
  const auto room = BootClock::time_point::max() - BootClock::now();
  if (per_minute.count() > 0 && minutes > static_cast<std::uint64_t>(room / per_minute) / 2) {
    return room / 2;
  }
  return per_minute * static_cast<std::int64_t>(minutes);
}

}  // namespace

void update_loop(App& app, Subscription<Config> config_rx, const std::stop_token& stop) {
  const auto rate_limit = std::chrono::duration_cast<BootClock::duration>(app.timing.minute);
  const auto settle = std::chrono::duration_cast<BootClock::duration>(app.timing.settle);
  constexpr auto kNever = BootClock::time_point::max();
  auto next_due = BootClock::now();  // the first pass runs at once
  auto last_start = BootClock::time_point::min();
  auto extra_at = kNever;  // a pass asked for by a wake-up or the network
  bool suspended = false;

  while (!stop.stop_requested()) {
    const Config settings = config_rx.current();
    const bool can_run = !suspended && !settings.hosts.empty() && !settings.username.empty();
    const auto now = BootClock::now();
    bool run = false;
    if (!can_run) {
      extra_at = kNever;
    } else if (now >= next_due) {
      run = true;
    } else if (now >= extra_at) {
      extra_at = kNever;
      // At most one extra pass a minute, however many events come.
      run = last_start == BootClock::time_point::min() || now - last_start >= rate_limit;
    }

    if (run) {
      last_start = now;
      extra_at = kNever;
      app.shell.set_tray_icon(TrayStatus::Amber);
      app.shell.set_tooltip(std::string(kTooltipUpdating));
      const std::vector<HostResult> results = run_update(app, settings);
      if (stop.stop_requested()) return;
      const auto fatal =
          std::find_if(results.begin(), results.end(), [](const HostResult& r) { return r.fatal; });
      if (fatal != results.end()) {
        const std::string tooltip = fatal_tooltip(fatal_description(reply_code(fatal->message)));
        app.shell.set_tray_icon(TrayStatus::Red);
        app.shell.set_tooltip(tooltip);
        // Suspended: a rejected login would only be rejected again until new settings arrive.
        suspended = true;
        app.shell.notify_updates_stopped(tooltip);
        continue;
      }
      report(app, results);
      if (const std::optional<std::string> newer = app.state.update_version->get()) {
        app.shell.set_tray_icon(TrayStatus::NewerRelease);
        app.shell.set_tooltip(newer_release_tooltip(*newer, format_tooltip(results)));
      }
      // The delay runs from the end of the pass.
      next_due = BootClock::now() +
                 interval_length(app.timing, std::max<std::uint64_t>(settings.interval, 1));
      continue;
    }

    auto deadline = std::chrono::steady_clock::time_point::max();
    if (can_run) deadline = steady_deadline(std::min(next_due, extra_at));
    const auto news = config_rx.wait_for_news(deadline, stop);
    if (news.published) {
      // New settings: a pass at once, and a suspension ends.
      if (suspended) app.shell.withdraw_updates_stopped();
      suspended = false;
      next_due = BootClock::now();
    }
    if (news.nudged && extra_at == kNever) extra_at = BootClock::now() + settle;
  }
}

std::jthread start_update_loop(App& app, Subscription<Config> config_rx) {
  return std::jthread([&app, rx = std::move(config_rx)](const std::stop_token& stop) mutable {
    update_loop(app, std::move(rx), stop);
  });
}

void tray_update_now(App& app) {
  const Config settings = app.state.config_tx.current();
  if (settings.hosts.empty()) return;
  app.shell.set_tray_icon(TrayStatus::Amber);
  report(app, run_update(app, settings));
}

Expected<std::vector<HostResult>> page_update(App& app) {
  const Config settings = app.state.config_tx.current();
  if (settings.hosts.empty() || settings.username.empty() || settings.password.empty()) {
    return failure(std::string(kNotConfigured));
  }
  return run_update(app, settings);
}

}  // namespace velmora
