// Test support: starts the real brackwen-worker the way the Daemon does
// (pipes for the standard handles it uses) or with any of the handles it must
// refuse, feeds its standard input and collects its output and status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "local-ipc/platform/unique_fd.h"
#include "testing/temp_dir.h"

namespace brackwen::testing {

// What a standard handle of the worker is.
enum class HandleKind {
  kPipe,           // the Daemon's: an anonymous pipe end in its one direction
  kTerminal,       // a pseudo-terminal
  kDevNull,        // /dev/null
  kFile,           // a regular file
  kFifo,           // a FIFO made by mkfifo
  kSocket,         // one end of a Unix socket pair
  kPipeReadWrite,  // an anonymous pipe reopened for both directions
};

const char* handle_kind_name(HandleKind kind);

struct WorkerInvocation {
  std::vector<std::string> args;  // after the program name
  HandleKind input = HandleKind::kPipe;
  HandleKind output = HandleKind::kPipe;
  std::string stdin_bytes;  // written to an input pipe before it is closed
  bool keep_input_open = false;
};

struct WorkerOutcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // what reached an output pipe or file
  std::string err;
};

// The worker under test: $BRACKWEN_TEST_BIN_DIR/brackwen-worker.
std::string worker_program();

class WorkerProcess {
 public:
  explicit WorkerProcess(const WorkerInvocation& invocation)
      : WorkerProcess(invocation, worker_program()) {}
  // Another build of the worker, such as the test worker.
  WorkerProcess(const WorkerInvocation& invocation, const std::string& program);
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Closes the worker's standard input (the Daemon's stop for `run`).
  void close_input();
  // Whether the worker has ended within `timeout`, without reaping it.
  bool exited_within(std::chrono::milliseconds timeout);
  // Waits for the end and returns the status and everything collected.
  WorkerOutcome wait();

 private:
  pid_t pid_ = -1;
  ipc::UniqueFd input_;   // the parent's end of an input pipe
  ipc::UniqueFd output_;  // the parent's end of an output pipe
  ipc::UniqueFd error_;
  std::string file_path_;  // an output file to read back
  TempDir temp_dir_;
  std::thread writer_;
  std::optional<WorkerOutcome> done_;
};

// Starts, feeds, closes and waits.
WorkerOutcome run_worker_process(const WorkerInvocation& invocation);

}  // namespace brackwen::testing
