/*
 * Passes the core's requests on to the tray icon and the settings window. Icon and tooltip changes
 * are queued on the main loop and may come from any thread; relabelling the menu and showing the
 * window act at once, so they belong on the main thread.
 */
#include "gtk/gtk_shell.hpp"

#include <glib.h>

#include <memory>
#include <utility>

namespace velmora::gtk {

void post_to_main(std::function<void()> task) {
  using Task = std::function<void()>;
  SourcePtr source(g_idle_source_new());
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source.get(),
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      std::make_unique<Task>(std::move(task)).release(),
      [](gpointer data) { std::unique_ptr<Task> owned(static_cast<Task*>(data)); });
  g_source_attach(source.get(), g_main_context_default());
}

void GtkShell::set_tray_icon(TrayStatus status) {
  // tray_ is read when the task runs, not here, so a tray attached in between still gets the icon.
  post_to_main([this, status] {
    if (!tray_) return;
    auto picture = load_tray_picture(status);
    // A picture that does not decode leaves the icon as it was.
    if (auto* decoded = std::get_if<ArgbPicture>(&picture)) tray_->set_picture(std::move(*decoded));
  });
}

void GtkShell::set_tooltip(const std::string& text) {
  // The text is captured by copy because the caller's string may be gone by then.
  post_to_main([this, text] {
    if (tray_) tray_->set_tooltip(text);
  });
}

void GtkShell::relabel_tray_menu(const std::string& lang) {
  if (tray_) tray_->set_labels(tray_labels(lang));
}

void GtkShell::show_settings_window() {
  if (window_) window_->show();
}

}  // namespace velmora::gtk
