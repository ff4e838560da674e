/*
 * Forks and executes a program with pipes on its standard input and output, then blocks in the
 * constructor until the child has written one line. The parent keeps the write end of the input
 * pipe for the life of the object; the destructor closes it, which the child sees as end of file,
 * and then reaps the child. A failed step throws nothing: the sign is an empty first line.
 */
#include "testing/fake_remote/child_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace brackwen::fake_remote {

namespace {

using namespace std::chrono_literals;

// Upper bounds for a test that goes wrong, never waited out when it goes
// right.
constexpr auto kStartTimeout = 20s;
constexpr auto kStopTimeout = 5s;
constexpr auto kPollStep = 10ms;

// Reads one line from the descriptor within the deadline.
std::optional<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The clamp matters because a negative timeout would make poll wait without limit. A timeout
    // or an error leaves the loop, and the partial line is dropped.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) break;
    char c = 0;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

}  // namespace

ChildProgram::ChildProgram(const std::filesystem::path& program,
                           const std::vector<std::string>& args) {
  int in[2];
  int out[2];
  // Close-on-exec keeps the child from inheriting the write end of its own input, which would hide
  // the end of file from it.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  ipc::UniqueFd in_read(in[0]);
  stdin_.reset(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  ipc::UniqueFd out_read(out[0]);
  ipc::UniqueFd out_write(out[1]);
  const std::string path = program.string();
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) return;
  if (pid_ == 0) {
    // Only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl ran, no death signal would come; the changed parent id
    // reveals that case.
    if (::getppid() != parent) ::_exit(127);
    // A descriptor that already sits at its place only loses close-on-exec.
    for (const auto& [fd, target] :
         {std::pair{in_read.get(), STDIN_FILENO}, std::pair{out_write.get(), STDOUT_FILENO}}) {
      if (fd == target) {
        ::fcntl(fd, F_SETFD, 0);
      } else {
        ::dup2(fd, target);
      }
    }
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  in_read.reset();
  // With the parent's copy closed, a child that exits early gives end of file here instead of
  // using up the start timeout.
  out_write.reset();
  first_line_ = read_line(out_read.get(), std::chrono::steady_clock::now() + kStartTimeout);
}

ChildProgram::~ChildProgram() {
  if (pid_ <= 0) return;
  stdin_.reset();
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(kPollStep);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

std::filesystem::path test_program(const std::string& name) {
  const char* dir = std::getenv("BRACKWEN_TEST_BIN_DIR");
  return std::filesystem::path(dir ? dir : ".") / name;
}

}  // namespace brackwen::fake_remote
