#include <cstdio>

#include "build_config.h"

int main() {
  std::printf("brackwen-runtime %s\n", brackwen::build::kVersion);
  return 0;
}
