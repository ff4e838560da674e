/*
 * Runs a worker as a child process on chosen kinds of standard handles and collects its status and
 * output. make_handle creates the two ends of each handle, and the constructor forks, gives the
 * child its ends and keeps the test's pipe ends. A writer thread feeds the input while the test
 * thread goes on; both can close input_, so the test thread joins the writer before touching it.
 * wait drains the outputs, reaps the child and stores the outcome in done_, which later calls and
 * the destructor rely on.
 */
#include "testing/worker/worker_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace brackwen::testing {
namespace {

using ipc::UniqueFd;

struct Ends {
  UniqueFd child;   // what the worker gets
  UniqueFd parent;  // what the test keeps (pipes only)
};

// Reads errno, so it must directly follow the failed call.
[[noreturn]] void fail_setup(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Sets file to a path only for an output of kind kFile; wait takes a non-empty path as the sign to
// read the output back from disk.
Ends make_handle(HandleKind kind, bool for_output, const std::string& dir, std::string& file) {
  Ends ends;
  int fds[2];
  switch (kind) {
    case HandleKind::kPipe:
    case HandleKind::kPipeReadWrite: {
      if (::pipe2(fds, O_CLOEXEC) != 0) fail_setup("pipe");
      // Owned at once, so an end that is not moved into ends is closed on return.
      UniqueFd read(fds[0]), write(fds[1]);
      if (kind == HandleKind::kPipeReadWrite) {
        // Opening the pipe through /proc gives a descriptor for both directions, which pipe2 does
        // not offer. As an input it also makes the worker a writer of its own pipe, so closing the
        // parent's end brings no end of file.
        const std::string path = "/proc/self/fd/" + std::to_string(read.get());
        ends.child.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (!ends.child) fail_setup("reopen pipe");
        ends.parent = for_output ? std::move(read) : std::move(write);
      } else if (for_output) {
        ends.child = std::move(write);
        ends.parent = std::move(read);
      } else {
        ends.child = std::move(read);
        ends.parent = std::move(write);
      }
      return ends;
    }
    case HandleKind::kTerminal: {
      UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
      if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
        fail_setup("pty");
      }
      ends.child.reset(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
      if (!ends.child) fail_setup("pty slave");
      ends.parent = std::move(master);  // kept open so the slave stays usable
      return ends;
    }
    case HandleKind::kDevNull:
      ends.child.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
      return ends;
    case HandleKind::kFile:
      file = dir + (for_output ? "/out.txt" : "/in.txt");
      ends.child.reset(::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (!for_output) file.clear();
      return ends;
    case HandleKind::kFifo: {
      const std::string path = dir + (for_output ? "/out.fifo" : "/in.fifo");
      if (::mkfifo(path.c_str(), 0600) != 0) fail_setup("mkfifo");
      // Opening for both directions returns at once on Linux; a one-way open would block until
      // something opened the other side.
      ends.child.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC));
      return ends;
    }
    case HandleKind::kSocket:
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail_setup("socketpair");
      ends.child.reset(fds[0]);
      ends.parent.reset(fds[1]);
      return ends;
  }
  return ends;
}

// Returns what has arrived at end of file or on an error other than EINTR. End of file needs every
// copy of the write end closed, including copies held by processes the worker started.
std::string read_all(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return out;
    }
  }
}

}  // namespace

const char* handle_kind_name(HandleKind kind) {
  switch (kind) {
    case HandleKind::kPipe:
      return "pipe";
    case HandleKind::kTerminal:
      return "terminal";
    case HandleKind::kDevNull:
      return "/dev/null";
    case HandleKind::kFile:
      return "file";
    case HandleKind::kFifo:
      return "fifo";
    case HandleKind::kSocket:
      return "socket";
    case HandleKind::kPipeReadWrite:
      return "pipe read-write";
  }
  return "?";
}

std::string worker_program() {
  const char* dir = std::getenv("BRACKWEN_TEST_BIN_DIR");
  if (dir == nullptr) throw std::runtime_error("BRACKWEN_TEST_BIN_DIR is not set");
  return std::string(dir) + "/brackwen-worker";
}

WorkerProcess::WorkerProcess(const WorkerInvocation& invocation, const std::string& program) {
  std::string unused;
  Ends in = make_handle(invocation.input, false, temp_dir_.path().string(), unused);
  Ends out = make_handle(invocation.output, true, temp_dir_.path().string(), file_path_);
  int err_fds[2];
  if (::pipe2(err_fds, O_CLOEXEC) != 0) fail_setup("pipe");
  UniqueFd err_read(err_fds[0]), err_write(err_fds[1]);

  // All strings are in place before pointers to them are taken, as growth could move them. This is
  // done before fork because allocating in the child of a threaded process can deadlock.
  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), invocation.args.begin(), invocation.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) fail_setup("fork");
  // The copies made by dup2 survive execve, while the O_CLOEXEC originals close. The worker
  // therefore holds no stray write end of its own input, which would hide the end of file. A
  // failed execve shows up as status 127.
  if (pid_ == 0) {
    ::dup2(in.child.get(), 0);
    ::dup2(out.child.get(), 1);
    ::dup2(err_write.get(), 2);
    // The mask most users have, not the shell's: what the worker and the
    // harness it starts create is private only if the worker makes it so.
    ::umask(022);
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  // Ends not moved out close when the constructor returns. That includes the parent's copies of
  // the child's ends, without which read_all would never see the end of the output.
  if (invocation.input == HandleKind::kPipe || invocation.input == HandleKind::kPipeReadWrite) {
    input_ = std::move(in.parent);
  }
  if (invocation.output == HandleKind::kPipe || invocation.output == HandleKind::kPipeReadWrite) {
    output_ = std::move(out.parent);
  }
  error_ = std::move(err_read);
  // The input goes in on its own thread, so a worker that does not read it
  // (or reads only part) never blocks the test.
  if (input_) {
    // Copied because the invocation is often a temporary that is gone before the thread finishes.
    std::string bytes = invocation.stdin_bytes;
    const int fd = input_.get();
    const bool close_after = !invocation.keep_input_open;
    writer_ = std::thread([this, fd, bytes = std::move(bytes), close_after] {
      std::string_view rest = bytes;
      while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // A write may take only part: if 4096 of 10000 bytes go in, the next round sends the
        // remaining 5904.
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      if (close_after) input_.reset();
    });
  }
}

WorkerProcess::~WorkerProcess() {
  // The kill comes first because the writer may be blocked on a full pipe and the join in
  // close_input would then hang; wait afterwards reaps the child.
  if (!done_) {
    ::kill(pid_, SIGKILL);
    close_input();
    wait();
  }
}

void WorkerProcess::close_input() {
  // Joining first lets the whole input go out and keeps the descriptor from being closed under a
  // running write.
  if (writer_.joinable()) writer_.join();
  input_.reset();
}

bool WorkerProcess::exited_within(std::chrono::milliseconds timeout) {
  if (done_) return true;
  siginfo_t info{};
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // With WNOHANG, waitid also returns 0 when the child is still running, so only si_pid tells
    // the cases apart. WNOWAIT leaves the child to be reaped by wait. The deadline is tested after
    // the check, so a zero timeout still looks once.
    info.si_pid = 0;
    if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

WorkerOutcome WorkerProcess::wait() {
  if (done_) return *done_;
  WorkerOutcome outcome;
  // Both outputs are read at once, so a full pipe never stalls the worker.
  std::thread err_reader([&] { outcome.err = read_all(error_.get()); });
  if (output_) outcome.out = read_all(output_.get());
  err_reader.join();
  if (writer_.joinable()) writer_.join();
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  // An exit with 2 gives 2; a death by SIGKILL, signal 9, gives 137.
  outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  // Read only after the child is reaped, when its own writes to the file are complete.
  if (!file_path_.empty()) {
    std::ifstream in(file_path_, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    outcome.out = bytes.str();
  }
  done_ = outcome;
  return outcome;
}

// With keep_input_open set, a command that runs until its input closes would never let this
// return.
WorkerOutcome run_worker_process(const WorkerInvocation& invocation) {
  WorkerProcess process(invocation);
  return process.wait();
}

}  // namespace brackwen::testing
