/*
 * Starts a program with posix_spawn and returns without keeping its pid. The setup steps share one
 * error code, rc: each runs only while rc is 0, so the first failure skips the rest, the spawn
 * included, and still reaches the two destroy calls.
 */
#include "local-ipc/platform/detached_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <cerrno>

#include "local-ipc/base/may_block.h"

extern char** environ;

namespace brackwen::ipc {

IoResult<void> launch_detached(const std::filesystem::path& program, const std::string& argument) {
  assert_may_block();
  // A C string ends at its first NUL, so an argument holding one would reach the program cut
  // short.
  if (!program.is_absolute() || argument.find('\0') != std::string::npos) {
    return fail(IoError::unsafe());
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return fail(IoError::from_errno(errno));
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return fail(IoError::from_errno(errno));
  }
  int rc = 0;
  for (int fd = 0; fd <= 2 && rc == 0; ++fd) {
    rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                          0);
  }
  // A session of its own: no terminal signals from the starter's shell.
  if (rc == 0) rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  if (rc == 0) {
    // argv takes pointers to writable characters, so both strings are copied into locals that
    // outlive the posix_spawn call.
    std::string path = program.string();
    std::string arg = argument;
    char* argv[] = {path.data(), arg.data(), nullptr};
    rc = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return fail(IoError::from_errno(rc));
  return {};
}

}  // namespace brackwen::ipc
