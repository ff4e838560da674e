// Test helper: holds a lock file of a directory for a set time, so that the
// lock tests meet a second process.
//
//   registry_lock_holder <dir> <name> <exclusive|shared> <milliseconds>
//
// Prints "locked" once the lock is held, then sleeps and exits.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "local-ipc/platform/private_dir.h"

int main(int argc, char** argv) {
  using namespace brackwen;
  if (argc != 5) return 2;
  auto dir = ipc::open_existing_private_dir(argv[1]);
  if (!dir) return 3;
  auto lock = ipc::open_lock_file(*dir, argv[2], true);
  if (!lock) return 4;
  if (std::string(argv[3]) == "shared") {
    // Downgrade: flock converts the held exclusive lock in place.
    if (!ipc::try_lock_file(lock->get(), ipc::LockMode::kShared)) return 5;
  }
  std::puts("locked");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(argv[4])));
  return 0;
}
