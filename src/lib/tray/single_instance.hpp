#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

#include "glib/gobject.hpp"

namespace velmora::tray {

// One running program per session: a GApplication whose second start only asks the first to
// show its window. The second start's activation token (XDG_ACTIVATION_TOKEN on Wayland,
// DESKTOP_STARTUP_ID on X11, set by the launcher) travels with that request, so the window can
// come to the front; `token` receives it in the first process just before "activate".
// `launch_token` is this start's own (see take_launch_token), sent when this is a second start.
glib::ObjectPtr<GApplication> single_instance(const char* id, std::string launch_token,
                                              std::function<void(std::string token)> token);

// The activation token that the launcher gave this process, taken out of the environment so
// that no child inherits it; empty when none was given. Call before any thread starts.
std::string take_launch_token();

}  // namespace velmora::tray
