#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/app_state.hpp"
#include "core/autostart.hpp"
#include "core/update.hpp"
#include "core/worker_pool.hpp"
#include "shell.hpp"

namespace velmora {

// Lengths of time, shortened by tests so that nothing waits for minutes.
struct Timing {
  std::chrono::milliseconds minute{60'000};
  std::chrono::milliseconds release_check_period{86'400'000};
  // How long after a wake-up or a network change the extra pass runs: the network usually
  // needs a moment to come up, and the events tend to come in bursts.
  std::chrono::milliseconds settle{2'000};
};

// The application handle that every task, handler and command receives.
struct App {
  AppState& state;
  Shell& shell;
  WorkerPool& workers;
  const LaunchAtLogin& autostart;
  Timing timing;
};

// The background scheduler; runs until stop is requested.
void update_loop(App& app, Subscription<Config> config_rx, std::stop_token stop);
std::jthread start_update_loop(App& app, Subscription<Config> config_rx);

// The tray menu's update cycle (runs on the calling thread).
void tray_update_now(App& app);

inline constexpr std::string_view kNotConfigured =
    "Brak konfiguracji. Wypelnij ustawienia i zapisz.";
// The page's update cycle: results, or the refusal when settings are incomplete.
Expected<std::vector<HostResult>> page_update(App& app);

// One attempt of the newer-release check.
void check_release_once(App& app);
// Checks at once and then once per period, until stop is requested.
std::jthread start_release_check(App& app);

// A page command's reply: a JSON value, or an error text.
using CommandReply = Expected<nlohmann::ordered_json>;
using ReplyFn = std::function<void(CommandReply)>;
enum class Dispatch { Answered, Started, NotFound };

// Runs a page command on the main thread. Synchronous commands reply before returning;
// update_dns_now replies later, on the main thread. Arguments come as JSON text.
Dispatch dispatch_command(App& app, std::string_view name, std::string_view args_json,
                          ReplyFn reply);

}  // namespace velmora
