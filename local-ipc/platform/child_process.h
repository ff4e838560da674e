// Child processes that never outlive their starter.
//
// Every child runs in a process group of its own. It is held before exec
// until the starter has checked that it is exactly the process that was
// created, and it dies with the starter. Ending a child ends its whole group,
// so whatever the child started itself (and left in the group) ends with it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "local-ipc/base/io_error.h"
#include "local-ipc/platform/unique_fd.h"

namespace brackwen::ipc {

struct ChildCommand {
  enum class Stdio { kNull, kPipe, kInherit };

  std::string program;  // the path executed as given; no PATH search
  // When set, the already opened file behind this descriptor is what runs
  // (execveat with AT_EMPTY_PATH) and `program` is only argv[0]: nothing can
  // swap the file between its checks and its start. Borrowed, not closed. The
  // descriptor closes at exec, so it must name a binary, not a script.
  int program_fd = -1;
  std::vector<std::string> args;  // after argv[0], which is `program`
  std::vector<std::string> env;   // the child's whole environment, "KEY=VALUE"
  std::optional<std::filesystem::path> cwd;
  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kNull;
  Stdio stderr_mode = Stdio::kNull;
};

// How a child ended: by exit (`code`) or by a signal (`signal`). A child ended
// through its group (kill_job_processes, destruction) has signal SIGKILL.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code == 0; }
  // The code a shell reports: the exit code, or 128 plus the signal, so that
  // a killed child never reads as success.
  int shell_code() const { return code ? *code : 128 + signal.value_or(0); }
  bool operator==(const ExitStatus&) const = default;
};

// A started child, owned by its starter; destroying it kills the child's
// whole group and reaps it. Not safe for concurrent use from several threads.
class ChildInJob {
 public:
  ChildInJob(ChildInJob&& other) noexcept;
  ChildInJob& operator=(ChildInJob&& other) noexcept;
  ChildInJob(const ChildInJob&) = delete;
  ChildInJob& operator=(const ChildInJob&) = delete;
  ~ChildInJob();

  pid_t pid() const { return pid_; }
  // Becomes readable when the child has ended (for waiting in an event loop).
  int pidfd() const { return pidfd_.get(); }
  // The starter's ends of the pipes asked for with Stdio::kPipe; invalid
  // otherwise. Callers may move them out.
  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }

  // Waits for the child itself (not the rest of its group) to end.
  IoResult<ExitStatus> wait();
  // The status if the child has ended, else nothing; does not block.
  IoResult<std::optional<ExitStatus>> try_wait();
  // Sends SIGKILL to the child's group until no process is left in it, and
  // reaps what was the starter's.
  IoResult<void> kill_group();

 private:
  friend IoResult<ChildInJob> spawn_child_in_job(const ChildCommand& command);
  ChildInJob(pid_t pid, pid_t guard_pid);

  IoResult<std::optional<ExitStatus>> wait_child(bool block);
  void record_reaped(pid_t pid, int raw_status);
  IoResult<void> reap_guard_and_child();

  pid_t pid_ = -1;
  pid_t guard_pid_ = -1;  // keeps the group alive and kills it if the starter dies
  UniqueFd pidfd_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<ExitStatus> status_;
  bool group_gone_ = false;
};

// Starts `command` as described above. The first call in a process makes the
// process the reaper of its orphaned descendants; if that fails the error is
// returned and the next call tries again. A program that cannot be executed
// fails the call with the system's error and leaves no process behind; a
// child that does not pass the checks is killed and the call fails with
// "unsafe local IPC state or peer".
IoResult<ChildInJob> spawn_child_in_job(const ChildCommand& command);

// A child that lives on its own, as one started from a shell: it stays in the
// starter's process group, gets no parent-death signal, and is never killed
// by its starter, so whatever it starts in turn may outlive both. Destroying
// the handle leaves the child running (init reaps it once the starter ends).
class PlainChild {
 public:
  PlainChild(PlainChild&&) noexcept = default;
  PlainChild& operator=(PlainChild&&) noexcept = default;

  pid_t pid() const { return pid_; }
  // Becomes readable when the child has ended; -1 when the kernel gave none.
  int pidfd() const { return pidfd_.get(); }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }

  // Waits for the child to end.
  IoResult<ExitStatus> wait();

 private:
  friend IoResult<PlainChild> spawn_plain_child(const ChildCommand& command);
  explicit PlainChild(pid_t pid) : pid_(pid) {}

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<ExitStatus> status_;
};

// Starts `command` (program_fd is not used) as a plain child. A program that
// cannot be executed fails the call with the system's error.
IoResult<PlainChild> spawn_plain_child(const ChildCommand& command);

// Ends every process of the child's group. Where a job object would end them
// with exit code 1, here they are killed with SIGKILL, so their status shows
// the signal instead; callers test for a status that is not success. The child
// stays owned by the caller.
IoResult<void> kill_job_processes(ChildInJob& child);

}  // namespace brackwen::ipc
