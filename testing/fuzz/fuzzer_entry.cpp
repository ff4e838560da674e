// The libFuzzer entry of an area's program. The program is run under the
// name of one of its targets, fuzz_<target> (a link to it), and reads every
// input with that target.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "testing/fuzz/fuzz_target.h"

namespace {

const brackwen::fuzz::FuzzTarget* chosen = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  std::string_view name = *argc > 0 ? (*argv)[0] : "";
  name.remove_prefix(name.find_last_of('/') + 1);
  if (name.starts_with("fuzz_")) name.remove_prefix(5);
  chosen = brackwen::fuzz::find_fuzz_target(name);
  if (chosen == nullptr) {
    std::fprintf(stderr, "run this program as fuzz_<target>, one of:\n");
    for (const auto& target : brackwen::fuzz::area_targets()) {
      std::fprintf(stderr, "  fuzz_%.*s\n", static_cast<int>(target.name.size()),
                   target.name.data());
    }
    std::exit(2);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  chosen->read(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
