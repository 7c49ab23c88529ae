#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <utility>

namespace velmora {

namespace detail {
template <typename T>
struct Watched {
  explicit Watched(T initial) : value(std::move(initial)) {}
  mutable std::shared_mutex lock;  // guards value
  T value;
  std::atomic<std::uint64_t> version{0};
  std::atomic<std::uint64_t> nudges{0};   // wake-ups that carry no new value
  std::atomic<std::uint64_t> reloads{0};  // values replaced without asking for work
  std::mutex wait_lock;  // pairs with changed, so no publication slips past a waiter
  std::condition_variable_any changed;

  T copy() const {
    std::shared_lock guard(lock);
    return value;
  }
};
}  // namespace detail

template <typename T>
class Subscription;

// The publishing side of a value that subscribers can wait on.
template <typename T>
class Publisher {
 public:
  T current() const { return state_->copy(); }

  void publish(T value) {
    {
      std::unique_lock guard(state_->lock);
      state_->value = std::move(value);
      state_->version.fetch_add(1);
    }
    wake();
  }

  // Replaces the value as publish does, but the subscriber learns it as a reload: the value was
  // read again, and the subscriber decides whether what changed calls for work.
  void reload(T value) {
    {
      std::unique_lock guard(state_->lock);
      state_->value = std::move(value);
      state_->reloads.fetch_add(1);
    }
    wake();
  }

  // Wakes the subscriber's wait_for_news without a new value: something outside happened that
  // may call for work (the machine woke up, the network changed).
  void nudge() {
    state_->nudges.fetch_add(1);
    wake();
  }

 private:
  template <typename U>
  friend std::pair<Publisher<U>, Subscription<U>> make_watched(U initial);
  explicit Publisher(std::shared_ptr<detail::Watched<T>> state) : state_(std::move(state)) {}
  // Taking the waiters' lock once orders the change before any waiter's next look.
  void wake() {
    { std::lock_guard sync(state_->wait_lock); }
    state_->changed.notify_all();
  }
  std::shared_ptr<detail::Watched<T>> state_;
};

// A subscription remembers the newest version it has waited for; copying the value does not
// move that mark, so a publication made while nobody waits still ends the next wait.
template <typename T>
class Subscription {
 public:
  T current() const { return state_->copy(); }

  // Waits for a publication newer than the mark. False when stopped first.
  bool wait_changed(std::stop_token stop) {
    return wait_until(std::chrono::steady_clock::time_point::max(), stop);
  }

  // True when a publication ended the wait, false when the deadline passed or stop was asked.
  bool wait_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) {
    std::unique_lock guard(state_->wait_lock);
    const auto published = [&] { return state_->version.load() > seen_; };
    const bool changed = wait(guard, deadline, stop, published);
    if (changed) seen_ = state_->version.load();
    return changed;
  }

  struct News {
    bool published = false;  // a value newer than the mark
    bool nudged = false;     // at least one nudge since the last wait_for_news
    bool reloaded = false;   // at least one reload since the last wait_for_news
  };

  // Waits for a publication or a nudge; neither when the deadline passed or stop was asked.
  News wait_for_news(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) {
    std::unique_lock guard(state_->wait_lock);
    const auto news = [&] {
      return state_->version.load() > seen_ || state_->nudges.load() > nudges_seen_ ||
             state_->reloads.load() > reloads_seen_;
    };
    wait(guard, deadline, stop, news);
    News found{state_->version.load() > seen_, state_->nudges.load() > nudges_seen_,
               state_->reloads.load() > reloads_seen_};
    seen_ = state_->version.load();
    nudges_seen_ = state_->nudges.load();
    reloads_seen_ = state_->reloads.load();
    return found;
  }

 private:
  template <typename U>
  friend std::pair<Publisher<U>, Subscription<U>> make_watched(U initial);
  explicit Subscription(std::shared_ptr<detail::Watched<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::Watched<T>> state_;
  // The condition variable's wait, without a deadline when the deadline is the clock's end
  // (adding to it would overflow).
  template <typename Done>
  bool wait(std::unique_lock<std::mutex>& guard, std::chrono::steady_clock::time_point deadline,
            std::stop_token stop, Done done) {
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      return state_->changed.wait(guard, stop, done);
    }
    return state_->changed.wait_until(guard, stop, deadline, done);
  }

  std::uint64_t seen_ = 0;
  std::uint64_t nudges_seen_ = 0;
  std::uint64_t reloads_seen_ = 0;
};

template <typename T>
std::pair<Publisher<T>, Subscription<T>> make_watched(T initial) {
  auto state = std::make_shared<detail::Watched<T>>(std::move(initial));
  return {Publisher<T>(state), Subscription<T>(state)};
}

// A value behind a mutual-exclusion lock, held only while it is copied or replaced.
template <typename T>
class Guarded {
 public:
  T get() const {
    std::lock_guard guard(lock_);
    return value_;
  }
  void set(T value) {
    std::lock_guard guard(lock_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex lock_;
  T value_{};
};

}  // namespace velmora
