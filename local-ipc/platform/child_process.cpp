#include "local-ipc/platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "local-ipc/base/may_block.h"
#include "local-ipc/base/mutex.h"
#include "local-ipc/platform/fd_io.h"

namespace brackwen::ipc {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How long kill_group keeps signalling a group whose members do not go away
// (a member that is not ours to reap and whose parent does not reap it).
constexpr auto kGroupKillDeadline = std::chrono::seconds(5);
constexpr auto kGroupKillFirstPause = milliseconds(1);
constexpr auto kGroupKillMaxPause = milliseconds(20);
constexpr int kSetupFailedExit = 127;

// Everything the forked child touches, prepared before the fork: between fork
// and exec the child may only make async-signal-safe calls.
struct ExecPlan {
  const char* program = nullptr;
  int program_fd = -1;  // runs this opened file instead of `program` when >= 0
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  std::array<int, 3> stdio = {-1, -1, -1};  // descriptor for 0, 1, 2; -1 inherits
  int go_read = -1;                         // one byte here lets the child exec
  int error_write = -1;                     // errno of a failed setup or exec
  pid_t parent_pid = 0;
  bool in_job = true;  // own group, parent-death signal, held for the check
};

struct ForkOutcome {
  pid_t pid = -1;
  pid_t guard_pid = -1;
  int error = 0;
};

[[noreturn]] void report_and_exit(int fd, int err) {
  ssize_t ignored = ::write(fd, &err, sizeof(err));
  static_cast<void>(ignored);
  ::_exit(kSetupFailedExit);
}

[[noreturn]] void run_child(const ExecPlan& plan) {
  // The child may wait here a while for its check; meanwhile its copies of
  // the parent's descriptors would keep what the parent closes open, and a
  // lock file's flock held, until the exec.
  const std::array<int, 9> keep = {0,
                                   1,
                                   2,
                                   plan.program_fd,
                                   plan.stdio[0],
                                   plan.stdio[1],
                                   plan.stdio[2],
                                   plan.go_read,
                                   plan.error_write};
  close_descriptors_except(keep);
  if (plan.in_job) {
    if (::setpgid(0, 0) != 0) report_and_exit(plan.error_write, errno);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(plan.error_write, errno);
    // The starter may have ended before the parent-death signal was armed.
    if (::getppid() != plan.parent_pid) ::_exit(kSetupFailedExit);
  }

  // Ignored signals stay ignored across exec; the starter ignores SIGPIPE.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);

  if (plan.in_job) {
    // Held here until the starter has checked this process.
    char go = 0;
    ssize_t got = 0;
    do {
      got = ::read(plan.go_read, &go, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1) ::_exit(kSetupFailedExit);
  }

  // Move the sources above 2 first so that one dup2 cannot overwrite the
  // source of another.
  int program_fd = plan.program_fd;
  if (program_fd >= 0 && program_fd < 3) {
    program_fd = ::fcntl(program_fd, F_DUPFD_CLOEXEC, 3);
    if (program_fd < 0) report_and_exit(plan.error_write, errno);
  }
  std::array<int, 3> moved = {-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    if (plan.stdio[i] < 0) continue;
    moved[i] = ::fcntl(plan.stdio[i], F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) report_and_exit(plan.error_write, errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (moved[i] >= 0 && ::dup2(moved[i], i) < 0) report_and_exit(plan.error_write, errno);
  }
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) report_and_exit(plan.error_write, errno);
  // Every descriptor above 2 closes at exec; the error pipe stays open until
  // then so that a failing exec can still be reported.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) report_and_exit(plan.error_write, errno);

  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (program_fd >= 0) {
    ::syscall(SYS_execveat, program_fd, "", plan.argv, plan.envp, AT_EMPTY_PATH);
  } else {
    ::execve(plan.program, plan.argv, plan.envp);
  }
  report_and_exit(plan.error_write, errno);
}

// The guard sits in the child's group and holds the read end of the
// starter's lifeline pipe, whose write end only the starter keeps. When the
// starter ends, however it ends, the read returns end-of-file and the guard
// kills the whole group, including what the child started: the parent-death
// signal alone reaches only the child itself. It also keeps the group id
// reserved, so signalling the group never reaches a later group of the same
// number.
[[noreturn]] void run_guard(pid_t group, int lifeline_read) {
  if (::setpgid(0, group) != 0) ::_exit(kSetupFailedExit);
  if (lifeline_read > 0) ::close_range(0, static_cast<unsigned>(lifeline_read) - 1, 0);
  ::close_range(static_cast<unsigned>(lifeline_read) + 1, ~0U, 0);
  // Signals stay blocked, as on the spawner thread: only SIGKILL ends it.
  char byte = 0;
  for (;;) {
    ssize_t got = ::read(lifeline_read, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got > 0) continue;
    break;
  }
  ::kill(0, SIGKILL);
  ::_exit(0);
}

// The process-wide spawn state: the one long-lived thread every child is
// forked from (a child's parent-death signal follows the thread that forked
// it, so that thread must live as long as the process), and the once-per-
// process step that makes this process the reaper of its orphaned
// descendants and creates the lifeline pipe. It exists once per process, as
// the state it stands for does, hence the function-local static in
// instance(); its destructor at exit ends the thread, which kills every
// child still running.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner spawner;
    return spawner;
  }

  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // Gives the read end of the lifeline pipe. A failure is returned and the
  // next call tries again.
  IoResult<int> install_self_job() {
    MutexLock lock(job_mutex_);
    if (!self_job_installed_) {
      if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return fail(IoError::from_errno(errno));
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return fail(IoError::from_errno(errno));
      lifeline_read_.reset(fds[0]);
      lifeline_write_.reset(fds[1]);
      self_job_installed_ = true;
    }
    return lifeline_read_.get();
  }

  ForkOutcome fork_child_and_guard(const ExecPlan& plan, int lifeline_read) {
    std::packaged_task<ForkOutcome()> task(
        [&plan, lifeline_read] { return fork_on_this_thread(plan, lifeline_read); });
    std::future<ForkOutcome> outcome = task.get_future();
    {
      MutexLock lock(queue_mutex_);
      queue_.push_back([&task] { task(); });
    }
    queue_ready_.notify_one();
    return outcome.get();
  }

 private:
  Spawner() : thread_([this] { run(); }) {}

  ~Spawner() {
    {
      MutexLock lock(queue_mutex_);
      stopping_ = true;
    }
    queue_ready_.notify_one();
    thread_.join();
  }

  void run() {
    // Children and guards inherit this mask; the child clears it just
    // before exec, the guard keeps it.
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      std::function<void()> job;
      {
        MutexLock lock(queue_mutex_);
        while (!stopping_ && queue_.empty()) queue_ready_.wait(queue_mutex_);
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }

  static ForkOutcome fork_on_this_thread(const ExecPlan& plan, int lifeline_read) {
    ForkOutcome outcome;
    outcome.pid = ::fork();
    if (outcome.pid == 0) run_child(plan);
    if (outcome.pid < 0) {
      outcome.error = errno;
      return outcome;
    }
    // Set from both sides so the group exists before the guard joins it.
    ::setpgid(outcome.pid, outcome.pid);
    outcome.guard_pid = ::fork();
    if (outcome.guard_pid == 0) run_guard(outcome.pid, lifeline_read);
    if (outcome.guard_pid < 0) {
      outcome.error = errno;
      return outcome;
    }
    ::setpgid(outcome.guard_pid, outcome.pid);
    return outcome;
  }

  Mutex queue_mutex_;
  CondVar queue_ready_;
  std::deque<std::function<void()>> queue_ BRACKWEN_GUARDED_BY(queue_mutex_);
  bool stopping_ BRACKWEN_GUARDED_BY(queue_mutex_) = false;

  Mutex job_mutex_;
  bool self_job_installed_ BRACKWEN_GUARDED_BY(job_mutex_) = false;
  UniqueFd lifeline_read_ BRACKWEN_GUARDED_BY(job_mutex_);
  // Never written; closes only when the process ends.
  UniqueFd lifeline_write_ BRACKWEN_GUARDED_BY(job_mutex_);

  std::thread thread_;  // last, so that it starts after the members it uses
};

ExitStatus status_from_wait(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool command_has_nul(const ChildCommand& command) {
  if (has_nul(command.program)) return true;
  if (command.cwd && has_nul(command.cwd->native())) return true;
  auto any_nul = [](const std::vector<std::string>& list) {
    return std::any_of(list.begin(), list.end(), [](const std::string& s) { return has_nul(s); });
  };
  return any_nul(command.args) || any_nul(command.env);
}

// The only thread of a child held before exec is its main thread.
bool has_exactly_one_thread(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error);
  if (error) return false;
  int count = 0;
  bool main_thread = false;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
    main_thread = it->path().filename() == std::to_string(pid);
  }
  return !error && count == 1 && main_thread;
}

// The descriptors the child gets and the starter keeps, opened close-on-exec.
struct StdioSetup {
  UniqueFd null_device;
  std::array<UniqueFd, 3> child_ends;
  std::array<UniqueFd, 3> parent_ends;
};

IoResult<StdioSetup> open_stdio(const ChildCommand& command) {
  StdioSetup setup;
  const std::array<ChildCommand::Stdio, 3> modes = {command.stdin_mode, command.stdout_mode,
                                                    command.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == ChildCommand::Stdio::kNull) {
      if (!setup.null_device) {
        setup.null_device.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!setup.null_device) return fail(IoError::from_errno(errno));
      }
    } else if (modes[i] == ChildCommand::Stdio::kPipe) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return fail(IoError::from_errno(errno));
      // Standard input: the child reads; the others: the child writes.
      setup.child_ends[i].reset(i == 0 ? fds[0] : fds[1]);
      setup.parent_ends[i].reset(i == 0 ? fds[1] : fds[0]);
    }
  }
  return setup;
}

// Reaps the child through its pidfd (by pid when there is none); nothing when
// `block` is false and it still runs.
IoResult<std::optional<ExitStatus>> wait_for_exit(pid_t pid, int pidfd, bool block) {
  siginfo_t info{};
  const int flags = WEXITED | (block ? 0 : WNOHANG);
  int result = 0;
  do {
    result = pidfd >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, flags)
                        : ::waitid(P_PID, static_cast<id_t>(pid), &info, flags);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return fail(IoError::from_errno(errno));
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return std::optional<ExitStatus>(status);
}

// The argument and environment arrays of execve, pointing into `command`.
struct ExecVectors {
  explicit ExecVectors(const ChildCommand& command) {
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    for (const std::string& entry : command.env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }

  std::vector<char*> argv;
  std::vector<char*> envp;
};

ExecPlan exec_plan(const ChildCommand& command, ExecVectors& vectors, const StdioSetup& stdio) {
  ExecPlan plan;
  plan.program = command.program.c_str();
  plan.argv = vectors.argv.data();
  plan.envp = vectors.envp.data();
  plan.cwd = command.cwd ? command.cwd->c_str() : nullptr;
  for (int i = 0; i < 3; ++i) {
    plan.stdio[i] = stdio.child_ends[i] ? stdio.child_ends[i].get() : -1;
    const auto mode = i == 0   ? command.stdin_mode
                      : i == 1 ? command.stdout_mode
                               : command.stderr_mode;
    if (mode == ChildCommand::Stdio::kNull) plan.stdio[i] = stdio.null_device.get();
  }
  return plan;
}

// Waits on the error pipe of a started child: end-of-file means the exec
// succeeded, an errno that setup or exec failed.
IoResult<void> await_exec(int error_read) {
  int child_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(error_read, &child_error, sizeof(child_error));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(IoError::from_errno(errno));
  if (got == static_cast<ssize_t>(sizeof(child_error))) {
    return fail(IoError::from_errno(child_error));
  }
  if (got != 0) return fail(IoError::unsafe());
  return {};
}

}  // namespace

ChildInJob::ChildInJob(pid_t pid, pid_t guard_pid) : pid_(pid), guard_pid_(guard_pid) {}

ChildInJob::ChildInJob(ChildInJob&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      guard_pid_(std::exchange(other.guard_pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(other.status_),
      group_gone_(other.group_gone_) {}

ChildInJob& ChildInJob::operator=(ChildInJob&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) static_cast<void>(kill_group());
    pid_ = std::exchange(other.pid_, -1);
    guard_pid_ = std::exchange(other.guard_pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = other.status_;
    group_gone_ = other.group_gone_;
  }
  return *this;
}

ChildInJob::~ChildInJob() {
  if (pid_ > 0) static_cast<void>(kill_group());
}

IoResult<ExitStatus> ChildInJob::wait() {
  auto status = wait_child(true);
  if (!status) return fail(std::move(status).error());
  if (!*status) return fail(IoError::from_errno(ECHILD));  // a moved-from child
  return **status;
}

IoResult<std::optional<ExitStatus>> ChildInJob::try_wait() { return wait_child(false); }

IoResult<std::optional<ExitStatus>> ChildInJob::wait_child(bool block) {
  if (status_ || pid_ <= 0) return status_;
  if (block) assert_may_block();
  auto status = wait_for_exit(pid_, pidfd_.get(), block);
  if (!status) return fail(std::move(status).error());
  status_ = *status;
  return status_;
}

void ChildInJob::record_reaped(pid_t pid, int raw_status) {
  if (pid == pid_) status_ = status_from_wait(raw_status);
  if (pid == guard_pid_) guard_pid_ = -1;
}

IoResult<void> ChildInJob::kill_group() {
  if (pid_ <= 0) return {};
  // A group already ended, with its guard and the child reaped, leaves
  // nothing to wait for (the destructor after an earlier kill_group).
  if (!group_gone_ || guard_pid_ > 0 || !status_) assert_may_block();
  // Until it is reaped the child's pid cannot name another process, so it is
  // signalled directly as well, in case it never reached its own group.
  if (!status_) ::kill(pid_, SIGKILL);

  auto pause = kGroupKillFirstPause;
  const auto deadline = steady_clock::now() + kGroupKillDeadline;
  while (!group_gone_) {
    if (::kill(-pid_, SIGKILL) != 0) {
      if (errno != ESRCH) return fail(IoError::from_errno(errno));
      group_gone_ = true;
      break;
    }
    // Waiting for the guard and the child directly spares the pauses below
    // when the group holds nothing else, as after a child that simply ended.
    BRACKWEN_TRY(reap_guard_and_child());
    // Members orphaned by the kill are reparented to this process (it is the
    // reaper of its descendants), so they are ours to reap.
    int raw = 0;
    for (pid_t reaped; (reaped = ::waitpid(-pid_, &raw, WNOHANG)) > 0;) record_reaped(reaped, raw);
    if (::kill(-pid_, 0) != 0 && errno == ESRCH) {
      group_gone_ = true;
      break;
    }
    if (steady_clock::now() >= deadline) return fail(IoError::from_errno(ETIMEDOUT));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kGroupKillMaxPause);
  }

  // Left only when the group was gone at once (the guard never joined it).
  return reap_guard_and_child();
}

IoResult<void> ChildInJob::reap_guard_and_child() {
  // Both are this process's own children and have been sent SIGKILL, so
  // they end promptly.
  if (guard_pid_ > 0) {
    ::kill(guard_pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(guard_pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    guard_pid_ = -1;
  }
  if (!status_) {
    auto status = wait_child(true);
    if (!status) return fail(std::move(status).error());
  }
  return {};
}

IoResult<ChildInJob> spawn_child_in_job(const ChildCommand& command) {
  assert_may_block();
  if (command_has_nul(command)) return fail(IoError::unsafe());
  ExecVectors vectors(command);
  auto stdio = open_stdio(command);
  if (!stdio) return fail(std::move(stdio).error());
  // The go-ahead travels over a socket so that writing it to a child that
  // already died cannot raise SIGPIPE.
  int go[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, go) != 0) {
    return fail(IoError::from_errno(errno));
  }
  UniqueFd go_read(go[0]);
  UniqueFd go_write(go[1]);
  int errors[2];
  if (::pipe2(errors, O_CLOEXEC) != 0) return fail(IoError::from_errno(errno));
  UniqueFd error_read(errors[0]);
  UniqueFd error_write(errors[1]);

  ExecPlan plan = exec_plan(command, vectors, *stdio);
  plan.program_fd = command.program_fd;
  plan.go_read = go_read.get();
  plan.error_write = error_write.get();
  plan.parent_pid = ::getpid();

  ForkOutcome outcome;
  try {
    Spawner& spawner = Spawner::instance();
    auto lifeline = spawner.install_self_job();
    if (!lifeline) return fail(std::move(lifeline).error());
    outcome = spawner.fork_child_and_guard(plan, *lifeline);
  } catch (const std::system_error& error) {
    // Starting the spawner thread failed; the next call tries again.
    return fail(IoError::from_errno(error.code().value()));
  }
  if (outcome.pid < 0) return fail(IoError::from_errno(outcome.error));

  // From here on, every failure return destroys `child`, which kills the
  // group and reaps what was started.
  ChildInJob child(outcome.pid, outcome.guard_pid);
  if (outcome.guard_pid < 0) return fail(IoError::from_errno(outcome.error));
  // Called directly: glibc 2.36 declares pidfd_open without C linkage for C++.
  child.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, outcome.pid, 0)));
  if (!child.pidfd_) return fail(IoError::from_errno(errno));

  if (::getpgid(outcome.pid) != outcome.pid || ::getpgid(outcome.guard_pid) != outcome.pid ||
      !has_exactly_one_thread(outcome.pid)) {
    return fail(IoError::unsafe());
  }

  go_read.reset();
  error_write.reset();
  stdio->child_ends = {};
  stdio->null_device.reset();
  const char byte = 1;
  if (::send(go_write.get(), &byte, 1, MSG_NOSIGNAL) != 1) return fail(IoError::unsafe());
  go_write.reset();

  BRACKWEN_TRY(await_exec(error_read.get()));

  child.stdin_ = std::move(stdio->parent_ends[0]);
  child.stdout_ = std::move(stdio->parent_ends[1]);
  child.stderr_ = std::move(stdio->parent_ends[2]);
  return child;
}

IoResult<void> kill_job_processes(ChildInJob& child) { return child.kill_group(); }

IoResult<ExitStatus> PlainChild::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail(IoError::from_errno(ECHILD));  // a moved-from child
  assert_may_block();
  auto status = wait_for_exit(pid_, pidfd_.get(), true);
  if (!status) return fail(std::move(status).error());
  status_ = *status;
  return **status;
}

IoResult<PlainChild> spawn_plain_child(const ChildCommand& command) {
  assert_may_block();
  if (command_has_nul(command)) return fail(IoError::unsafe());
  ExecVectors vectors(command);
  auto stdio = open_stdio(command);
  if (!stdio) return fail(std::move(stdio).error());
  int errors[2];
  if (::pipe2(errors, O_CLOEXEC) != 0) return fail(IoError::from_errno(errno));
  UniqueFd error_read(errors[0]);
  UniqueFd error_write(errors[1]);

  ExecPlan plan = exec_plan(command, vectors, *stdio);
  plan.error_write = error_write.get();
  plan.in_job = false;
  // Forked from the calling thread: with no parent-death signal, which
  // thread forks does not matter.
  const pid_t pid = ::fork();
  if (pid == 0) run_child(plan);
  if (pid < 0) return fail(IoError::from_errno(errno));

  PlainChild child(pid);
  error_write.reset();
  stdio->child_ends = {};
  stdio->null_device.reset();
  auto started = await_exec(error_read.get());
  if (!started) {
    // Setup or exec failed, so the child has ended or is about to.
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return fail(std::move(started).error());
  }
  // Called directly: glibc 2.36 declares pidfd_open without C linkage for C++.
  // Nothing reaps the child before wait(), so the pid still names it; without
  // a pidfd, wait() falls back to the pid.
  child.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  child.stdin_ = std::move(stdio->parent_ends[0]);
  child.stdout_ = std::move(stdio->parent_ends[1]);
  child.stderr_ = std::move(stdio->parent_ends[2]);
  return child;
}

}  // namespace brackwen::ipc
