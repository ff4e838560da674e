// The main of the test programs whose tests start a Daemon. Run by ctest in
// a build that can make network namespaces, each test process enters one of
// its own first; run by hand, it takes the machine as it is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "testing/own_network/own_network.h"

int main(int argc, char** argv) {
  const char* own_network = std::getenv(brackwen::testing::kOwnNetworkVariable);
  if (own_network != nullptr && std::string_view(own_network) == "1") {
    auto entered = brackwen::testing::enter_own_network();
    if (!entered.ok()) {
      // Running on without it would race the other Daemon tests for the
      // machine lock; the tree must be configured where it runs.
      std::fprintf(stderr,
                   "cannot enter a network namespace of its own (%s); configure the tree "
                   "again where its tests run\n",
                   entered.error().describe().c_str());
      return 1;
    }
  }
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
