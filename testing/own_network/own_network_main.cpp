// Runs a command in a network namespace of its own, for the tests that start
// a Daemon from a script:  own-network PROGRAM [ARGUMENTS...]
#include <unistd.h>

#include <cstdio>

#include "testing/own_network/own_network.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: own-network PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  auto entered = brackwen::testing::enter_own_network();
  if (!entered.ok()) {
    std::fprintf(stderr, "own-network: %s\n", entered.error().describe().c_str());
    return 1;
  }
  ::execvp(argv[1], argv + 1);
  std::perror("own-network: exec");
  return 127;
}
