#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/shell.hpp"
#include "core/tray_texts.hpp"

namespace velmora::testing {

// Records what the core asks of the desktop; run_on_main queues work that the test runs
// as its main loop would. Passes are recorded as the tray shows them (a picture, then the
// tooltip when it changes, then the notification of a stop), and as the values themselves.
class RecordingShell final : public Shell {
 public:
  struct Event {
    enum class Kind { Icon, Tooltip, Relabel, Show, Quit, Notify, Withdraw } kind;
    TrayStatus status = TrayStatus::Plain;
    std::string text;
    bool operator==(const Event&) const = default;
  };

  static Event icon(TrayStatus status) { return {Event::Kind::Icon, status, {}}; }
  static Event tooltip(std::string text) { return {Event::Kind::Tooltip, {}, std::move(text)}; }

  void pass_began(PassKind kind) override { show(tray_view_began(kind)); }
  void pass_ended(const PassEnd& end) override {
    {
      std::lock_guard guard(lock_);
      passes_.push_back(end);
    }
    const TrayView view = tray_view(end);
    show(view);
    if (end.stopped && view.tooltip) record({Event::Kind::Notify, {}, *view.tooltip});
  }
  void updates_resumed() override { record({Event::Kind::Withdraw, {}, {}}); }
  void relabel_tray_menu(const std::string& lang) override {
    record({Event::Kind::Relabel, {}, lang});
  }
  void show_settings_window() override { record({Event::Kind::Show, {}, {}}); }
  void quit() override { record({Event::Kind::Quit, {}, {}}); }
  void run_on_main(std::function<void()> task) override {
    std::lock_guard guard(lock_);
    main_queue_.push_back(std::move(task));
    changed_.notify_all();
  }

  std::vector<Event> events() const {
    std::lock_guard guard(lock_);
    return events_;
  }
  std::vector<PassEnd> passes() const {
    std::lock_guard guard(lock_);
    return passes_;
  }
  void clear() {
    std::lock_guard guard(lock_);
    events_.clear();
    passes_.clear();
  }

  // Waits until the recorded events satisfy the predicate; false when the time runs out. The
  // predicate runs under the shell's lock: it reads the events it is given, never events().
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return done(events_); });
  }

  // Runs queued main-thread work until the predicate holds; false when the time runs out. The
  // predicate is looked at again after each task and each recorded event, never under the
  // shell's lock, so it may read events().
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::size_t seen = recorded();
      if (done()) return true;
      std::function<void()> task;
      {
        std::unique_lock guard(lock_);
        const bool woken = changed_.wait_until(
            guard, deadline, [&] { return !main_queue_.empty() || recorded_ != seen; });
        if (!woken) break;
        if (main_queue_.empty()) continue;
        task = std::move(main_queue_.front());
        main_queue_.pop_front();
      }
      task();
    }
    return done();
  }

 private:
  void show(const TrayView& view) {
    record(icon(view.status));
    if (view.tooltip) record(tooltip(*view.tooltip));
  }

  std::size_t recorded() const {
    std::lock_guard guard(lock_);
    return recorded_;
  }

  void record(Event event) {
    std::lock_guard guard(lock_);
    events_.push_back(std::move(event));
    ++recorded_;
    changed_.notify_all();
  }

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<PassEnd> passes_;
  std::size_t recorded_ = 0;  // events ever recorded: clear() does not make an old count new
  std::deque<std::function<void()>> main_queue_;
};

inline std::ostream& operator<<(std::ostream& out, const RecordingShell::Event& e) {
  static const char* kinds[] = {"icon", "tooltip", "relabel", "show", "quit", "notify", "withdraw"};
  return out << kinds[static_cast<int>(e.kind)] << "(" << static_cast<int>(e.status) << ", \""
             << e.text << "\")";
}

}  // namespace velmora::testing
