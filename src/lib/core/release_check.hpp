#pragma once

#include <thread>

#include "core/app.hpp"

namespace velmora {

// One attempt of the newer-release check: a newer version in the release manifest is stored
// in the shared record, for the tray and the page; any failure leaves it as it was.
void check_release_once(App& app);
// Checks at once and then once per period, until stop is requested.
std::jthread start_release_check(App& app);

}  // namespace velmora
