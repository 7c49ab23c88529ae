#pragma once

#include <chrono>

#include "core/app_state.hpp"
#include "core/autostart.hpp"
#include "core/shell.hpp"
#include "core/worker_pool.hpp"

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
  // Whether automatic passes wait for settings a request can use: a host name that is not
  // blank and a password too (velmora-update, whose passes would otherwise send nothing or be
  // refused); the tray's passes go ahead as stored and show what came of it.
  bool usable_settings_required = false;
};

}  // namespace velmora
