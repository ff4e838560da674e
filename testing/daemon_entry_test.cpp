// The Daemon's entry as a user meets it: command line, state directory,
// machine lock, socket permissions and the stop by signal.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "testing/daemon_process.h"

namespace brackwen::testing {
namespace daemon_entry_test {

namespace fs = std::filesystem;

constexpr char kUsageLine[] =
    "Error: \"usage: brackwen-runtime serve [--state-dir absolute-path] | --version\"\n";

TEST(DaemonEntry, VersionPrintsNameAndVersion) {
  auto result = run_program({runtime_program().string(), "--version"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "brackwen-runtime 0.2.67\n");
  EXPECT_EQ(result.err, "");
}

TEST(DaemonEntry, RefusedCommandLinesPrintUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"Serve"},
      {"SERVE"},
      {"--Version"},
      {"-V"},
      {"serve", "--state-dir"},
      {"serve", "--state-dir=/tmp/d"},
      {"serve", "/tmp/d"},
      {"--state-dir", "/tmp/d", "serve"},
      {"--version", "serve"},
      {"serve", "--state-dir", "/tmp/d", "extra"},
  };
  for (const auto& words : cases) {
    std::vector<std::string> argv = {runtime_program().string()};
    argv.insert(argv.end(), words.begin(), words.end());
    auto result = run_program(argv);
    EXPECT_EQ(result.exit_code, 1) << ::testing::PrintToString(words);
    EXPECT_EQ(result.err, kUsageLine) << ::testing::PrintToString(words);
    EXPECT_EQ(result.out, "");
  }
}

TEST(DaemonEntry, RelativeStateDirIsRefusedBeforeAnythingIsCreated) {
  TempDir cwd;
  const std::string absolute_error =
      "Error: \"the Daemon state directory must be absolute\"\n";
  for (const std::string& dir : {std::string("relative/d"), std::string(""), std::string("d")}) {
    auto result = run_program({"/bin/sh", "-c",
                               "cd \"$0\" && exec \"$1\" serve --state-dir \"$2\"",
                               cwd.path().string(), runtime_program().string(), dir});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, absolute_error) << dir;
  }
  EXPECT_TRUE(fs::is_empty(cwd.path()));

  // The variable is read only without the option, and must be absolute too.
  auto from_env = run_program({runtime_program().string(), "serve"},
                              {{"BRACKWEN_DAEMON_STATE_DIR", "relative"}});
  EXPECT_EQ(from_env.exit_code, 1);
  EXPECT_EQ(from_env.err, absolute_error);
}

TEST(DaemonEntry, NoHomeMeansNoStateDirectory) {
  constexpr std::chrono::seconds kRefusalLimit(10);
  const std::vector<std::pair<std::string, std::string>> homes[] = {
      {{"LOCALAPPDATA", "\x01unset"}, {"XDG_DATA_HOME", "\x01unset"}, {"HOME", "\x01unset"}},
      {{"LOCALAPPDATA", "AppData"}, {"XDG_DATA_HOME", "data"}, {"HOME", "home"}},
  };
  for (auto env : homes) {
    env.emplace_back("BRACKWEN_DAEMON_STATE_DIR", "\x01unset");
    // The refusal comes before anything starts; a Daemon that found a home
    // of its own would serve until the limit.
    auto result = run_program({runtime_program().string(), "serve"}, env, kRefusalLimit);
    EXPECT_EQ(result.exit_code, 1) << ::testing::PrintToString(env);
    EXPECT_EQ(result.err, "Error: \"no Daemon state directory\"\n")
        << ::testing::PrintToString(env);
  }
}

class RunningDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = root_.path() / "state" / "runtime";
    daemon_ = std::make_unique<DaemonProcess>(state_);
    ASSERT_TRUE(daemon_->started()) << daemon_->stderr_so_far();
  }

  TempDir root_;
  fs::path state_;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(RunningDaemon, StateDirectoryAndSocketArePrivate) {
  struct stat st {};
  ASSERT_EQ(::stat(state_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(daemon_->socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(RunningDaemon, SecondDaemonIsRefusedByTheMachineLock) {
  TempDir other;
  auto result = run_program({runtime_program().string(), "serve", "--state-dir",
                             (other.path() / "second").string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "Error: \"another Daemon or unknown process holds the machine lock; explicitly "
            "activate the intended Runtime first\"\n");
  // It created nothing and left the running Daemon alone.
  EXPECT_FALSE(fs::exists(other.path() / "second"));
  HttpCall info;
  info.target = "/local/v1/info";
  auto answer = daemon_->call(info);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST_F(RunningDaemon, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Let the other user reach the socket file, so the refusal is the
  // Daemon's own peer check and not the file mode.
  ::chmod(root_.path().c_str(), 0755);
  ::chmod((root_.path() / "state").c_str(), 0755);
  ::chmod(state_.c_str(), 0755);
  ::chmod(daemon_->socket().c_str(), 0666);

  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipefd[0]);
    if (::setgid(12345) != 0 || ::setuid(12345) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, daemon_->socket().c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(3);
    const char request[] = "GET /local/v1/info HTTP/1.1\r\nhost: tolve.local\r\n\r\n";
    (void)::send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL);
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    (void)::write(pipefd[1], &n, sizeof(n));
    ::_exit(0);
  }
  ::close(pipefd[1]);
  ssize_t received = -2;
  ASSERT_EQ(::read(pipefd[0], &received, sizeof(received)), static_cast<ssize_t>(sizeof(received)));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_LE(received, 0) << "the Daemon answered a peer of another user";
}

TEST_F(RunningDaemon, SigtermAndSigintStopCleanly) {
  auto result = daemon_->stop(SIGTERM);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  DaemonProcess again(state_);
  ASSERT_TRUE(again.started()) << again.stderr_so_far();
  auto second = again.stop(SIGINT);
  EXPECT_EQ(second.exit_code, 0) << second.err;
}

// Raw clients that keep their connection open; the shared helper closes each
// connection after one answer.
int connect_unix(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until `count` answers to GET /local/v1/info have come (each ends with
// its JSON body) or the peer closes; gives up after 10 s of silence.
std::string read_answers(int fd, int count) {
  std::string got;
  char buf[4096];
  auto answers = [&] {
    int n = 0;
    for (std::size_t at = got.find("\"version\""); at != std::string::npos;
         at = got.find("\"version\"", at + 1)) {
      ++n;
    }
    return n;
  };
  while (answers() < count) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// True when the peer ends the connection within 10 s without sending more;
// bytes it never read make the end a reset.
bool ended_by_peer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return false;
  char c;
  const ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST_F(RunningDaemon, StopClosesKeptAliveConnectionsThatWaitForARequest) {
  const std::string info = "GET /local/v1/info HTTP/1.1\r\nhost: tolve.local\r\n\r\n";
  auto ask = [&](int fd) {
    ASSERT_EQ(::send(fd, info.data(), info.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(info.size()));
    EXPECT_EQ(read_answers(fd, 1).find("HTTP/1.1 200 "), 0u);
  };
  // One connection has been served twice and waits for its next request;
  // another, served once, has sent half of its next request's header.
  int idle = connect_unix(daemon_->socket());
  int partial = connect_unix(daemon_->socket());
  ASSERT_GE(idle, 0);
  ASSERT_GE(partial, 0);
  ask(idle);
  ask(idle);
  ask(partial);
  ASSERT_EQ(::send(partial, info.data(), 20, MSG_NOSIGNAL), 20);

  // Both end at once, so the Daemon drains well within its grace period.
  auto result = daemon_->stop(SIGTERM);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(ended_by_peer(idle));
  EXPECT_TRUE(ended_by_peer(partial));
  ::close(idle);
  ::close(partial);
}

// A system short of descriptors or threads refuses the runtime's first
// objects (the event loops' polling descriptor, a loop's thread), as a
// Daemon started under `ulimit -n 32` on a many-core machine meets it. The
// start ends with the one error line and status 1, never with an abort.
// The calls are refused by a seccomp filter rather than by lowering the
// limit itself: a limit reached leaves the sanitizers of the test build no
// descriptor for their own checks, and they would end the Daemon first.
TEST(DaemonEntry, RuntimeTheSystemRefusesEndsTheStartWithOneErrorLine) {
  struct Case {
    const char* what;
    RefusedCall refused;
    const char* error_line;
  };
  const Case cases[] = {
      {"polling descriptor",
       {__NR_epoll_create1, EMFILE},
       "Error: IoError { kind: other, message: \"Too many open files (os error 24)\" }\n"},
      {"thread",
       {__NR_clone3, EAGAIN},
       "Error: IoError { kind: would_block, message: \"Resource temporarily unavailable (os error "
       "11)\" }\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    const fs::path state = root.path() / "runtime";
    auto result = run_program_refusing(
        {runtime_program().string(), "serve", "--state-dir", state.string()}, {c.refused});
    if (result.exit_code == kRefusalsUnavailable) GTEST_SKIP() << "no seccomp filter allowed";
    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, c.error_line);
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace daemon_entry_test
}  // namespace brackwen::testing
