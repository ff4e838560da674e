// Replays a target's seed corpus once through the target's reader, so that
// the ordinary test build, which has no libFuzzer, still runs every input
// that ever crashed a reader:
//   fuzz_replay_<area> <target> <seed folder>
// A seed that faults ends the program through the sanitizers (or an abort);
// an unknown target or an empty folder fails it too, so that a seed corpus
// cannot drop out of the replay unnoticed.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "testing/fuzz/fuzz_target.h"

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TARGET SEED_FOLDER\n", argv[0]);
    return 2;
  }
  const brackwen::fuzz::FuzzTarget* target = brackwen::fuzz::find_fuzz_target(argv[1]);
  if (target == nullptr) {
    std::fprintf(stderr, "no fuzz target named %s in this area\n", argv[1]);
    return 1;
  }
  std::vector<std::filesystem::path> seeds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(argv[2], ec)) {
    if (entry.is_regular_file()) seeds.push_back(entry.path());
  }
  if (ec || seeds.empty()) {
    std::fprintf(stderr, "no seeds in %s\n", argv[2]);
    return 1;
  }
  std::sort(seeds.begin(), seeds.end());
  for (const auto& seed : seeds) {
    // Named before it runs: a crash report then says which seed it was.
    std::fprintf(stderr, "%s: %s\n", argv[1], seed.filename().c_str());
    std::fflush(stderr);
    target->read(read_file(seed));
  }
  std::printf("%s: %zu seeds replayed\n", argv[1], seeds.size());
  return 0;
}
