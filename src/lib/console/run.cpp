// A program without a desktop: loads the settings, runs one update and prints each outcome.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "build_settings.hpp"
#include "core/application.hpp"
#include "core/identity.hpp"
#include "run.hpp"

namespace velmora {
namespace {

// Nothing to show: the outcome is printed when the one update ends.
class ConsoleShell final : public Shell {
 public:
  // Each override stays empty because run() prints the results that update_once() returns and
  // needs nothing shown.
  void set_tray_icon(TrayStatus) override {}
  void set_tooltip(const std::string&) override {}
  void notify_updates_stopped(const std::string&) override {}
  void withdraw_updates_stopped() override {}
  void relabel_tray_menu(const std::string&) override {}
  void show_settings_window() override {}
  void quit() override { std::exit(0); }
  // The function is dropped, not run, so Application::choose() has no effect with this shell;
  // update_once() does its work on the calling thread and does not come through here.
  void run_on_main(std::function<void()>) override {}
};

}  // namespace

// Does not return: each path ends in std::exit, with kFatalStatus if the application cannot be
// created, 0 if each host succeeded and 1 otherwise.
void run() {
  ConsoleShell shell;
  auto created = Application::create(
      shell, {build::endpoints(), std::string(build::trust_roots_pem()), Timing{}},
      LaunchAtLogin::for_current_user());
  if (!created) {
    std::cerr << created.error() << '\n';
    std::exit(kFatalStatus);
  }
  Application& application = **created;
  std::cout << "settings: " << config_path().string() << '\n';
  const auto results = application.update_once();
  // Handled apart, since the loop below would leave all_ok true for an empty list and report
  // success.
  if (results.empty()) {
    std::cout << "no host names configured\n";
    std::exit(1);
  }
  bool all_ok = true;
  for (const HostResult& result : results) {
    std::cout << result.hostname << ": "
              << (result.ok      ? "ok"
                  : result.fatal ? "FATAL"
                                 : "failed")
              << ": " << result.message << '\n';
    all_ok = all_ok && result.ok;
  }
  std::exit(all_ok ? 0 : 1);
}

}  // namespace velmora
