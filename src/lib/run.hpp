#pragma once

namespace velmora {

// Reads the command line (--help, --version); then builds everything and runs until the user
// quits. Ends the process with its exit status.
[[noreturn]] void run(int argc, char** argv);

}  // namespace velmora
