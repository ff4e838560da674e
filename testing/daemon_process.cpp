/*
 * Starts programs as child processes for tests, collects their exit status and output, and
 * exchanges HTTP messages with a served Unix socket. Both run_program forms meet in run_to_exit,
 * which spawns, waits by polling and reads the output files back; DaemonProcess uses the same
 * spawn but keeps the pid until stop or its destructor. A Daemon counts as started once
 * http_over_unix gets an answer from a socket found in its state directory. HttpConnection gathers
 * received bytes in pending_, and its readers cut complete pieces from the front, so the order of
 * reads on one connection matters.
 */
#include "testing/daemon_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "build_config.h"
#include "local-ipc/platform/unique_fd.h"

namespace brackwen::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char matters: tolower has undefined behaviour for a negative value other
  // than EOF, which a plain char can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A file that cannot be opened reads as an empty string, so callers cannot tell a missing file
// from an empty one.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The environment of a child: this process's own with `changes` applied
// (a value of "\x01unset" removes the name).
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  // Changes apply in order and each first removes earlier entries of its name, so the last one
  // wins: A=1 followed by A=2 leaves only A=2.
  for (const auto& [name, value] : changes) {
    std::erase_if(entries, [&name = name](const std::string& entry) {
      // Requiring '=' right after the name keeps longer names apart: a change to PATH leaves
      // PATH_EXTRA=x alone. The size test comes first so that the index stays in range.
      return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
    });
    if (value != "\x01unset") entries.push_back(name + "=" + value);
  }
  return entries;
}

// The result points into `strings`, which must outlive it and must not be changed meanwhile. The
// closing null is how execve finds the end of the array.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// In a forked child: takes on the user `as` names, groups first while the
// child may still change them. Only system calls, as after any fork here.
bool become(const std::optional<RunAs>& as) {
  if (!as) return true;
  // Real, effective and saved ids are all set, so the child keeps no id to switch back to. The
  // user goes last, because giving up root first would take away the right to change the groups.
  return ::setgroups(0, nullptr) == 0 && ::setresgid(as->gid, as->gid, as->gid) == 0 &&
         ::setresuid(as->uid, as->uid, as->uid) == 0;
}

// Runs `step` in a forked child that has become `as`; true when it returns
// true there. What `step` touches must be made before the call.
template <typename Step>
bool in_child_as(const RunAs& as, Step step) {
  // The child works on a copy of this process's memory, so what `step` writes to variables is lost
  // here. Only its exit status and its effect on shared kernel objects, such as an open socket,
  // come back.
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  // _exit skips the exit handlers and stdio buffers copied from the parent, which would otherwise
  // run or be flushed a second time.
  if (pid == 0) ::_exit(become(as) && step() ? 0 : 1);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// A seccomp program that fails each refused call with its error and allows
// every other call (and every call of another architecture).
std::vector<sock_filter> refusal_filter(const std::vector<RefusedCall>& refused) {
  // One refused call gives seven instructions: load the architecture, compare, allow, load the
  // call number, compare, fail, allow. Each further call adds a compare and fail pair.
  std::vector<sock_filter> program;
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  // A match skips the one instruction that allows the call. The check is needed because the same
  // number means different calls on different architectures.
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (const RefusedCall& call : refused) {
    // A match falls through to the error return just below; anything else skips over it to the
    // next pair. If a number is listed twice, the first entry's error applies.
    program.push_back(
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call.number), 0, 1));
    // The mask keeps the error within the data bits of the return value, so it cannot alter the
    // action stored in the bits above.
    program.push_back(
        BPF_STMT(BPF_RET | BPF_K,
                 SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(call.error) & SECCOMP_RET_DATA)));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return program;
}

// fork + exec with stdout and stderr to files; returns the pid. Everything
// the child needs is made before the fork: this process runs many threads,
// and a lock one of them held at the fork (the allocator's, the
// environment's) stays held in the child for good, so between fork and exec
// the child makes only async-signal-safe calls. `refusals`, when given, is
// installed just before the exec.
pid_t spawn(const std::vector<std::string>& argv,
            const std::vector<std::pair<std::string, std::string>>& env, const fs::path& out,
            const fs::path& err, const std::optional<RunAs>& as,
            const sock_fprog* refusals = nullptr) {
  // execve takes pointers to non-const characters, so the arguments are copied into strings this
  // function owns.
  std::vector<std::string> arg_strings(argv);
  std::vector<char*> args = pointers_to(arg_strings);
  std::vector<std::string> env_strings = child_environment(env);
  std::vector<char*> envp = pointers_to(env_strings);
  ipc::UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // The files are opened before the child changes user, so it can write through the descriptors
  // even where `as` could not open the paths. Truncation means a second start with the same paths
  // begins with empty files.
  ipc::UniqueFd o(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ipc::UniqueFd e(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The copies dup2 makes do not close on exec; the originals do.
  ::dup2(devnull.get(), 0);
  ::dup2(o.get(), 1);
  ::dup2(e.get(), 2);
  // The exit codes set here tell the failures apart: 126 for the change of user,
  // kRefusalsUnavailable for the filter and 127 for the exec.
  if (!become(as)) ::_exit(126);
  ::umask(kUsersUmask);
  // No-new-privileges lets a process without root install a filter. The filter comes after the
  // descriptor and user changes so that it cannot refuse them, but the execve below already runs
  // under it.
  if (refusals && (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                   ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, refusals) != 0)) {
    ::_exit(kRefusalsUnavailable);
  }
  ::execve(args[0], args.data(), envp.data());
  ::_exit(127);
}

// Polls every 10 ms because waitpid itself takes no time limit. True means the child has been
// reaped and `status` is set; after false the caller still has to end and reap it.
bool wait_exit(pid_t pid, std::chrono::milliseconds timeout, int& status) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Only the matching field is written, so the other keeps its default: exit status 3 gives
// exit_code 3 and signal 0, while death by SIGKILL gives exit_code -1 and signal 9.
void fill_status(int status, ProcessResult& result) {
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

ProcessResult run_to_exit(const std::vector<std::string>& argv,
                          const std::vector<std::pair<std::string, std::string>>& env,
                          std::chrono::seconds timeout, const std::optional<RunAs>& as,
                          const sock_fprog* refusals) {
  // Output goes to files and not pipes, so a program that prints a lot cannot block on a full pipe
  // while this process only waits for its exit.
  TempDir io;
  const fs::path out = io.path() / "out";
  const fs::path err = io.path() / "err";
  ProcessResult result;
  pid_t pid = spawn(argv, env, out, err, as, refusals);
  int status = 0;
  if (!wait_exit(pid, timeout, status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  fill_status(status, result);
  result.out = read_file(out);
  result.err = read_file(err);
  return result;
}

}  // namespace

RefusingPort::RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  // The zeroed address leaves the port at 0, which asks the kernel for any free port; getsockname
  // then reads back the one it chose.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // On failure port_ stays 0, and the destructor still closes the socket if one was made.
    return;
  }
  port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
  // The port stays reserved until this close, so no other program can start listening on it during
  // the test.
  if (fd_ >= 0) ::close(fd_);
}

std::string RefusingPort::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

fs::path runtime_program() {
  const char* dir = std::getenv("BRACKWEN_TEST_BIN_DIR");
  // Without the variable the programs are looked for in the working directory; tolve is expected
  // in the same directory.
  return fs::path(dir ? dir : ".") / "brackwen-runtime";
}

fs::path tolve_program() { return runtime_program().parent_path() / "tolve"; }

bool can_execute_as(const fs::path& program, const RunAs& as) {
  const std::string path = program.string();
  // access checks the real user id, not the effective one, which is why become has to set both.
  // The path string is built beforehand because the child must not allocate.
  return in_child_as(as, [&path] { return ::access(path.c_str(), X_OK) == 0; });
}

ProcessResult run_program(const std::vector<std::string>& argv,
                          const std::vector<std::pair<std::string, std::string>>& env,
                          std::chrono::seconds timeout, const std::optional<RunAs>& as) {
  return run_to_exit(argv, env, timeout, as, nullptr);
}

ProcessResult run_program_refusing(const std::vector<std::string>& argv,
                                   const std::vector<RefusedCall>& refused,
                                   std::chrono::seconds timeout) {
  std::vector<sock_filter> program = refusal_filter(refused);
  // The struct only points at `program`, so the vector has to live until the child has installed
  // the filter; run_to_exit returns after that.
  const sock_fprog refusals{static_cast<unsigned short>(program.size()), program.data()};
  return run_to_exit(argv, {}, timeout, std::nullopt, &refusals);
}

std::optional<std::string> HttpAnswer::header(const std::string& name) const {
  // read_head stores names in lower case, so the asked name is lowered too. For a repeated header
  // this gives one of its values; read `headers` to see them all.
  auto it = headers.find(lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::string format_request(const HttpCall& call) {
  if (call.raw) return *call.raw;
  std::string request = call.method + " " + call.target + " HTTP/1.1\r\n";
  if (call.add_host) request += std::string("host: ") + build::kLocalHost + "\r\n";
  for (const auto& [k, v] : call.headers) request += k + ": " + v + "\r\n";
  // An empty body still sends "content-length: 0", while an unset one sends no length at all.
  if (call.body) request += "content-length: " + std::to_string(call.body->size()) + "\r\n";
  if (!call.keep_alive) request += "connection: close\r\n";
  request += "\r\n";
  if (call.body) request += *call.body;
  return request;
}

HttpConnection::HttpConnection(const fs::path& socket_path, const std::optional<RunAs>& as) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  const auto connect = [fd, &addr] {
    return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  };
  // The peer credentials the Daemon checks are those of the process that
  // connects, so a child that has become `as` connects the socket this
  // process then uses.
  if (!(as ? in_child_as(*as, connect) : connect())) {
    ::close(fd);
    return;
  }
  // Stored only after the connect succeeded, so fd_ >= 0 means connected, and the other methods
  // test for that.
  fd_ = fd;
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpConnection::send(const std::string& bytes) {
  if (fd_ < 0) return false;
  // send may take only part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
  // makes a closed peer a false result instead of a SIGPIPE that would end the test process.
  for (std::size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Makes one read of at most 16384 bytes. The timeout covers this call alone, so a reader that
// loops over it can take longer in total.
bool HttpConnection::receive(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[16384];
  ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

void HttpConnection::shutdown_sending() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

std::optional<HttpAnswer> HttpConnection::read_head(std::chrono::milliseconds timeout) {
  std::size_t header_end;
  // Nothing is removed until the blank line has arrived, so after a timeout the partial head is
  // still in pending_ for a later call.
  while ((header_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!receive(timeout)) return std::nullopt;
  }
  HttpAnswer answer;
  std::istringstream lines(pending_.substr(0, header_end));
  std::string line;
  std::getline(lines, line);
  // In "HTTP/1.1 200 OK" the status takes the three characters from index 9, so a usable line has
  // at least 12.
  if (line.size() < 12) return std::nullopt;
  answer.status = std::stoi(line.substr(9, 3));
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    answer.headers.emplace(lower(line.substr(0, colon)), value);
  }
  // Removes the head and its four closing bytes; body bytes that came in the same read stay for
  // the next reader.
  pending_.erase(0, header_end + 4);
  return answer;
}

bool HttpConnection::wait_for_bytes(std::size_t count, std::chrono::milliseconds timeout) {
  // One deadline spans all the reads, unlike the timeout in read_head, which starts afresh with
  // each read.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (pending_.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // The test for time left must come before receive, because poll takes a negative timeout as
    // waiting forever.
    if (left.count() <= 0 || !receive(left)) return false;
  }
  return true;
}

std::optional<std::string> HttpConnection::read_to_close(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Polls directly because receive returns false both for a timeout and for the end of the stream,
  // and here the two give different results.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) break;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  std::string rest = std::move(pending_);
  // A moved-from string has unspecified content, so it is cleared before the connection is used
  // again.
  pending_.clear();
  return rest;
}

std::optional<HttpAnswer> HttpConnection::read_answer(bool head,
                                                      std::chrono::milliseconds timeout) {
  auto answer = read_head(timeout);
  if (!answer) return std::nullopt;
  // These answers have no body even when their headers announce a length, as an answer to HEAD
  // may; waiting for one would run into the timeout.
  if (head || answer->status == 204 || answer->status == 304) return answer;

  if (answer->header("transfer-encoding").value_or("").find("chunked") != std::string::npos) {
    // Chunks up to the last one, then the (empty) trailer.
    for (;;) {
      std::size_t line_end;
      while ((line_end = pending_.find("\r\n")) == std::string::npos) {
        if (!receive(timeout)) return std::nullopt;
      }
      // The size is hexadecimal, and parsing stops at the first other character, such as the ';'
      // of a chunk extension: "1a" gives 26.
      const std::size_t size = std::stoul(pending_.substr(0, line_end), nullptr, 16);
      // Waits for the size line, the data and both line ends. For "5\r\nhello\r\n" line_end is 1,
      // so 1 + 2 + 5 + 2 = 10 bytes are needed.
      while (pending_.size() < line_end + 2 + size + 2) {
        if (!receive(timeout)) return std::nullopt;
      }
      if (size == 0) {
        pending_.erase(0, line_end + 4);
        return answer;
      }
      answer->body += pending_.substr(line_end + 2, size);
      pending_.erase(0, line_end + 2 + size + 2);
    }
  }

  std::size_t length = 0;
  if (auto declared = answer->header("content-length")) {
    length = std::stoul(*declared);
  } else {
    while (receive(timeout)) {
    }
    length = pending_.size();
  }
  while (pending_.size() < length) {
    if (!receive(timeout)) return std::nullopt;
  }
  answer->body = pending_.substr(0, length);
  // Only this body is removed, so the bytes of a following answer on a kept-open connection
  // remain.
  pending_.erase(0, length);
  return answer;
}

bool HttpConnection::closed_by_peer(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char byte;
  // Peeking leaves an arrived byte in the socket for a later read; a result of 0 is the peer's
  // orderly end of the stream.
  return ::recv(fd_, &byte, 1, MSG_PEEK) == 0;
}

std::optional<HttpAnswer> http_over_unix(const fs::path& socket_path, const HttpCall& call,
                                         const std::optional<RunAs>& as) {
  HttpConnection connection(socket_path, as);
  if (!connection.connected() || !connection.send(format_request(call))) return std::nullopt;
  // The method decides whether a body is expected even when `raw` supplies the request, so a raw
  // HEAD request needs `method` set as well.
  return connection.read_answer(call.method == "HEAD");
}

DaemonProcess::DaemonProcess(fs::path state_dir,
                             std::vector<std::pair<std::string, std::string>> env,
                             std::optional<fs::path> program, std::optional<RunAs> as)
    : state_dir_(std::move(state_dir)), as_(as) {
  // The output files lie beside the state directory and not in it: "t/state" gives
  // "t/state.stderr". Its parent therefore has to exist before the start.
  stderr_file_ = state_dir_.parent_path() / (state_dir_.filename().string() + ".stderr");
  const fs::path out = state_dir_.parent_path() / (state_dir_.filename().string() + ".stdout");
  const fs::path daemon = program ? *program : runtime_program();
  pid_ = spawn({daemon.string(), "serve", "--state-dir", state_dir_.string()}, env, out,
               stderr_file_, as_);
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped and its pid may be reused, so it is forgotten here; otherwise
      // the destructor could signal an unrelated process.
      pid_ = -1;
      return;
    }
    std::error_code ec;
    // The error code keeps a state directory that does not exist yet from throwing; the loop then
    // has no entries and the next round looks again.
    for (const auto& entry : fs::directory_iterator(state_dir_, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("tolve-v1-") && name.ends_with(".sock")) {
        HttpCall probe;
        probe.target = "/local/v1/info";
        // Any HTTP answer will do, whatever its status. A socket file alone proves nothing, since
        // a killed Daemon can leave one behind that nobody serves.
        if (http_over_unix(entry.path(), probe, as_)) {
          socket_ = entry.path();
          return;
        }
      }
    }
    std::this_thread::sleep_for(20ms);
  }
}

DaemonProcess::~DaemonProcess() {
  // Still positive if stop was not called or if the start ran out of time, so such a Daemon does
  // not outlive the test.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

ProcessResult DaemonProcess::stop(int signal, std::chrono::seconds timeout) {
  ProcessResult result;
  // With no process to stop, the result keeps its defaults, exit_code -1 and signal 0.
  if (pid_ <= 0) return result;
  ::kill(pid_, signal);
  int status = 0;
  if (!wait_exit(pid_, timeout, status)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  // Cleared so that the destructor sends no second signal. socket_ stays set, so started() still
  // returns true after a stop.
  pid_ = -1;
  fill_status(status, result);
  result.err = read_file(stderr_file_);
  return result;
}

std::string DaemonProcess::stderr_so_far() const { return read_file(stderr_file_); }

}  // namespace brackwen::testing
