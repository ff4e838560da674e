// One fuzz target: a name and the function that reads one input. Each
// *_fuzz.cpp lists the targets of its area; the same list serves the
// libFuzzer programs (fuzzer_entry.cpp, one per area) and the replay of
// the seed corpus in the ordinary test build (replay_main.cpp, one per
// area).
#pragma once

#include <span>
#include <string_view>

namespace brackwen::fuzz {

struct FuzzTarget {
  std::string_view name;
  // Reads one input; a fault is a crash, a sanitizer report or an abort.
  void (*read)(std::string_view input);
};

// The targets of the program's area, defined by its *_fuzz.cpp.
std::span<const FuzzTarget> area_targets();

// The target of that list named `name`, or null.
inline const FuzzTarget* find_fuzz_target(std::string_view name) {
  for (const FuzzTarget& target : area_targets()) {
    if (target.name == name) return &target;
  }
  return nullptr;
}

}  // namespace brackwen::fuzz
