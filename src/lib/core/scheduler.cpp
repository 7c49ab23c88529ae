#include "core/scheduler.hpp"

#include <algorithm>

#include "core/boot_clock.hpp"
#include "core/tray_texts.hpp"
#include "core/utf8.hpp"

namespace velmora {
namespace {

PassReport run_update(App& app, const Config& settings) {
  return run_pass(*app.state.http_client, settings, app.state.endpoints.update_url);
}

// Whether a pass would send any name: blank entries are left out of the request. Looked at on
// every turn of the loop, so it copies nothing.
bool names_a_host(const Config& settings) {
  return std::ranges::any_of(settings.hosts,
                             [](const std::string& host) { return !trim_unicode(host).empty(); });
}

// What a pass sends: a change here calls for a pass of its own.
bool same_request(const Config& a, const Config& b) {
  return a.hosts == b.hosts && a.username == b.username && a.password == b.password &&
         a.address_family == b.address_family;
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

// How long after a pass the next one comes: the interval, or sooner after a pass that failed on
// the way to the service (1, 2, 4, 8… minutes for failures in a row, never later than the
// interval), since a day's interval would otherwise leave the names stale for a day.
BootClock::duration delay_after(const Timing& timing, std::uint64_t interval,
                                std::uint32_t failed_in_a_row) {
  const auto whole = interval_length(timing, std::max<std::uint64_t>(interval, 1));
  if (failed_in_a_row == 0) return whole;
  const std::uint64_t minutes = std::uint64_t{1}
                                << std::min<std::uint32_t>(failed_in_a_row - 1, 32);
  return std::min(whole, interval_length(timing, minutes));
}

}  // namespace

void update_loop(App& app, Subscription<Config> config_rx, const std::stop_token& stop) {
  const auto rate_limit = std::chrono::duration_cast<BootClock::duration>(app.timing.minute);
  const auto settle = std::chrono::duration_cast<BootClock::duration>(app.timing.settle);
  constexpr auto kNever = BootClock::time_point::max();
  constexpr auto kNotYet = BootClock::time_point::min();
  auto next_due = BootClock::now();  // the first pass runs at once
  auto last_start = kNotYet;
  auto last_end = kNotYet;
  auto extra_at = kNever;  // a pass asked for by a wake-up or the network
  bool suspended = false;
  std::optional<Config> last_sent;    // the settings of the last pass
  std::uint32_t failed_in_a_row = 0;  // passes that failed on the way to the service
  bool reload_asked = false;          // a reading asked for a pass that has not run yet
  // The earliest an extra pass may start: at most one a minute, however many events come.
  const auto soonest_extra = [&] {
    const auto now = BootClock::now();
    return last_start == kNotYet || now - last_start >= rate_limit ? now : last_start + rate_limit;
  };

  while (!stop.stop_requested()) {
    const Config settings = config_rx.current();
    const bool can_run =
        !suspended && !settings.hosts.empty() && !settings.username.empty() &&
        (!app.usable_settings_required || (!settings.password.empty() && names_a_host(settings)));
    const auto now = BootClock::now();
    bool run = false;
    if (!can_run) {
      extra_at = kNever;
    } else if (now >= next_due) {
      run = true;
    } else if (now >= extra_at) {
      extra_at = kNever;
      run = last_start == kNotYet || now - last_start >= rate_limit;
    }

    if (run) {
      last_start = now;
      extra_at = kNever;
      reload_asked = false;
      last_sent = settings;
      app.shell.pass_began(PassKind::Scheduled);
      PassEnd end;
      end.report = run_update(app, settings);
      if (stop.stop_requested()) return;
      // Suspended after a fatal reply: it would only be refused again until new settings arrive.
      end.stopped = end.report.first_fatal() != nullptr;
      if (!end.stopped) end.newer_release = app.state.update_version->get();
      suspended = end.stopped;
      app.shell.pass_ended(end);
      failed_in_a_row = end.report.transport_failed() ? failed_in_a_row + 1 : 0;
      // The delay runs from the end of the pass.
      last_end = BootClock::now();
      next_due = last_end + delay_after(app.timing, settings.interval, failed_in_a_row);
      continue;
    }

    auto deadline = std::chrono::steady_clock::time_point::max();
    if (can_run) deadline = steady_deadline(std::min(next_due, extra_at));
    const auto news = config_rx.wait_for_news(deadline, stop);
    if (news.published) {
      // New settings: a pass at once, and a suspension ends.
      if (suspended) app.shell.updates_resumed();
      suspended = false;
      failed_in_a_row = 0;
      reload_asked = false;
      next_due = BootClock::now();
    } else if (news.reloaded) {
      // The settings were read again: a pass only for a changed request or to leave a stop,
      // and no sooner than the rate of extra passes allows; otherwise only the interval may
      // have changed.
      const Config reread = config_rx.current();
      if (suspended || !last_sent || !same_request(*last_sent, reread)) {
        // A stop leaves the scheduled pass overdue: the rate alone decides.
        next_due = suspended ? soonest_extra() : std::min(next_due, soonest_extra());
        if (suspended) app.shell.updates_resumed();
        suspended = false;
        reload_asked = true;
      } else if (last_end != kNotYet) {
        // A later reading of the same file keeps the pass an earlier one asked for.
        const auto by_interval =
            last_end + delay_after(app.timing, reread.interval, failed_in_a_row);
        next_due = reload_asked ? std::min(next_due, by_interval) : by_interval;
      }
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
  app.shell.pass_began(PassKind::TrayMenu);
  PassEnd end;
  end.kind = PassKind::TrayMenu;
  end.report = run_update(app, settings);
  app.shell.pass_ended(end);
}

Expected<PassReport> page_update(App& app) {
  const Config settings = app.state.config_tx.current();
  if (settings.hosts.empty() || settings.username.empty() || settings.password.empty()) {
    return failure(std::string(kNotConfigured));
  }
  return run_update(app, settings);
}

}  // namespace velmora
