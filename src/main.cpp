#include "run.hpp"

int main() {
  velmora::run();
}
