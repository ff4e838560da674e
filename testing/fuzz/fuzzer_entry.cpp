// The libFuzzer entry of one target; FUZZ_TARGET_NAME names it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "testing/fuzz/fuzz_target.h"

namespace {

const brackwen::fuzz::FuzzTarget& chosen_target() {
  const brackwen::fuzz::FuzzTarget* target = brackwen::fuzz::find_fuzz_target(FUZZ_TARGET_NAME);
  if (target == nullptr) {
    std::fprintf(stderr, "no fuzz target named %s in this area\n", FUZZ_TARGET_NAME);
    std::abort();
  }
  return *target;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const brackwen::fuzz::FuzzTarget& target = chosen_target();
  target.read(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
