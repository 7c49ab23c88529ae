#pragma once

namespace velmora {

// Builds everything and runs until the user quits; ends the process with its exit status.
[[noreturn]] void run();

}  // namespace velmora
