/*
 * Runs the service and makes its result the exit status.
 */
#include "service/run_service.hpp"

int main(int argc, char** argv) {
  return velmora::service::run(argc, argv);
}
