/*
 * Hands the command line to velmora::run; reaching the end of main then gives exit status 0.
 */
#include "run.hpp"

int main(int argc, char** argv) {
  velmora::run(argc, argv);
}
