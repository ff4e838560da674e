#include "runtime/projection/cache_faults.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>

namespace brackwen::projection {

namespace {

// Whether each kind has been told, shared by the observer's copies.
struct Told {
  std::array<std::atomic<bool>, 2> kinds{};
};

std::size_t index_of(DbFault fault) { return fault == DbFault::kDamaged ? 0 : 1; }

}  // namespace

std::string cache_fault_line(DbFault fault, const std::string& file) {
  // The path is quoted with escapes, so that the line stays one line
  // whatever the state directory's name holds.
  switch (fault) {
    case DbFault::kDamaged:
      return fmt::format(
          "Daemon cache file is damaged: {:?}; stop the Daemon and remove it (with its -wal and "
          "-shm files) to have it rebuilt at the next start\n",
          file);
    case DbFault::kFull:
      return fmt::format("Daemon cache write failed: no space left on the disk holding {:?}\n",
                         file);
  }
  return {};
}

void report_cache_faults(Connection& connection) {
  std::string file = connection.file_name();
  if (file.empty()) return;
  auto told = std::make_shared<Told>();
  connection.watch_faults([told, file = std::move(file)](DbFault fault) {
    if (told->kinds[index_of(fault)].exchange(true)) return;
    std::fputs(cache_fault_line(fault, file).c_str(), stderr);
  });
}

}  // namespace brackwen::projection
