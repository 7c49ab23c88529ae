#pragma once

namespace velmora::service {

// velmora-update: the core on a machine without a desktop. Reads the command line, then either
// runs one pass or keeps the host names updated until SIGTERM or SIGINT. Yields the exit status.
int run(int argc, char** argv);

}  // namespace velmora::service
