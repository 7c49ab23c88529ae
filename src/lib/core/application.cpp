/*
 * Puts the program's parts together and passes on what the shell asks for. create() builds the
 * HTTPS client and the settings channel, and the constructor stores both, keeping the channel's
 * publishing end in state_ and its receiving end in config_rx_. start() hands the receiving end to
 * the scheduler, so later settings and wake-ups reach it through the publisher. Tray choices go
 * through the shell's main loop, while update_once() runs a pass directly and needs no start().
 */
#include "core/application.hpp"

#include <cstdio>

#include "core/release_check.hpp"
#include "core/scheduler.hpp"

namespace velmora {

Expected<std::unique_ptr<Application>> Application::create(Shell& shell, Options options,
                                                           LaunchAtLogin autostart) {
  return create(shell, std::move(options), std::move(autostart), load_config());
}

Expected<std::unique_ptr<Application>> Application::create(Shell& shell, Options options,
                                                           LaunchAtLogin autostart, Config loaded) {
  auto built = HttpClient::create({options.trust_roots});
  if (!built) return failure("failed to build HTTP client: " + built.error());
  std::shared_ptr<HttpClient> client(std::move(*built));
  // The channel is made from loaded before the next statement moves loaded into the constructor;
  // the other order would fill it from a moved-from record.
  auto channel = make_watched(loaded);
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Application>(new Application(shell, std::move(loaded), std::move(channel),
                                                      std::move(client), std::move(options),
                                                      std::move(autostart)));
}

// Members are initialised in the order the class declares them, and app_ keeps references to
// state_, workers_ and autostart_, so it has to stay declared after them. Only the endpoints are
// moved out of options, which leaves timing and usable_settings_required readable for app_.
Application::Application(Shell& shell, Config initial,
                         std::pair<Publisher<Config>, Subscription<Config>> channel,
                         std::shared_ptr<HttpClient> client, Options options,
                         LaunchAtLogin autostart)
    : initial_(std::move(initial)),
      state_{std::move(channel.first), std::move(client), std::make_shared<VersionSlot>(),
             std::move(options.endpoints)},
      config_rx_(std::move(channel.second)),
      autostart_(std::move(autostart)),
      workers_(2),
      app_{state_, shell, workers_, autostart_, options.timing, options.usable_settings_required} {}

Application::~Application() = default;

void Application::start() {
  // A second call must stop here: config_rx_ is emptied below, and dereferencing it again would be
  // undefined.
  if (scheduler_.joinable()) return;
  // Only the number of entries counts: a single blank entry keeps the window hidden.
  if (initial_.hosts.empty()) app_.shell.show_settings_window();
  scheduler_ = start_update_loop(app_, std::move(*config_rx_));
  config_rx_.reset();
  release_check_ = start_release_check(app_);
}

void Application::choose(MenuItem item) {
  // The lambda holds a bare this, so the Application must still exist when the main loop gets to
  // it.
  app_.shell.run_on_main([this, item] {
    switch (item) {
      case MenuItem::Quit:
        // Running cycles are abandoned; nothing needs saving.
        app_.shell.quit();
        break;
      case MenuItem::Settings:
        app_.shell.show_settings_window();
        break;
      case MenuItem::Update:
        // Handed to a worker so that the main loop is not held up while the update runs.
        if (const Expected<> started = app_.workers.submit([this] { tray_update_now(app_); });
            !started) {
          // The menu has no place for a reason; the tray keeps showing the last pass.
          std::fprintf(stderr, "%s: the update could not start: %s\n", kProgramName.data(),
                       started.error().c_str());
        }
        break;
    }
  });
}

void Application::activate() {
  app_.shell.show_settings_window();
}

void Application::wake_up() {
  state_.config_tx.nudge();
}

void Application::use_settings(Config settings) {
  state_.config_tx.publish(std::move(settings));
}

void Application::reload_settings(Config settings) {
  state_.config_tx.reload(std::move(settings));
}

Dispatch Application::dispatch(std::string_view name, std::string_view args_json,
                               const ReplyFn& reply) {
  return dispatch_command(app_, name, args_json, reply);
}

PassReport Application::update_once() {
  return run_pass(*state_.http_client, state_.config_tx.current(), state_.endpoints.update_url);
}

}  // namespace velmora
