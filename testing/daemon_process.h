// Test support: runs the real brackwen-runtime on a temporary state
// directory and talks HTTP/1.1 to it over its Unix socket.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/temp_dir.h"

namespace brackwen::testing {

// Every program these helpers start runs under the creation mask most users
// have, whatever the shell's: a program that leaves its files' privacy to the
// mask it inherits shows it here.
inline constexpr mode_t kUsersUmask = 022;

// Another user that a started program runs as (supplementary groups
// dropped), for the roads that run unprivileged when the suite runs as root,
// where every permission check would pass.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Whether `as` may execute `program`: false where a directory on its path is
// not searchable by that user.
bool can_execute_as(const std::filesystem::path& program, const RunAs& as);

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs a program to its end with the given environment additions, as `as`
// when given.
ProcessResult run_program(const std::vector<std::string>& argv,
                          const std::vector<std::pair<std::string, std::string>>& env = {},
                          std::chrono::seconds timeout = std::chrono::seconds(30),
                          const std::optional<RunAs>& as = std::nullopt);

// A system call that a started program finds refused with `error`, as a
// system short of descriptors or threads refuses it, whatever its limits.
struct RefusedCall {
  long number;  // the call's number on this architecture (__NR_...)
  int error;    // errno
};

// The exit status of a program that could not be made to meet its refusals
// (the system allows no seccomp filter); it never ran.
inline constexpr int kRefusalsUnavailable = 125;

// run_program, with `refused` failing in the program from its start.
ProcessResult run_program_refusing(const std::vector<std::string>& argv,
                                   const std::vector<RefusedCall>& refused,
                                   std::chrono::seconds timeout = std::chrono::seconds(30));

struct HttpAnswer {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(const std::string& name) const;
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
  std::optional<std::string> body;                           // framed by content-length
  bool add_host = true;                                      // the fixed local host name
  bool keep_alive = false;                                   // false: "connection: close" is sent
  // When set, these bytes are sent as the whole request and the fields above
  // are ignored (chunked bodies and other framing of the test's own).
  std::optional<std::string> raw;
};

// The bytes of `call` as sent on the wire.
std::string format_request(const HttpCall& call);

// One client connection to the Daemon's socket, for tests that hold a
// connection open across requests.
class HttpConnection {
 public:
  // Connected as `as` when given: the Daemon serves only its own user.
  explicit HttpConnection(const std::filesystem::path& socket,
                          const std::optional<RunAs>& as = std::nullopt);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // Ends the sending side; the answer can still be read.
  void shutdown_sending();
  // Reads one answer: its body by content-length, chunked, or to the end of
  // the connection when it has neither; nothing when the connection ends
  // first.
  std::optional<HttpAnswer> read_answer(
      bool head = false, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Reads only the status and headers of an answer; what follows them stays
  // to be read.
  std::optional<HttpAnswer> read_head(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until `count` bytes after the head have arrived (as sent, framing
  // included); false when the connection ends or the time runs out first.
  bool wait_for_bytes(std::size_t count, std::chrono::milliseconds timeout);
  // Everything after the head until the peer ends the connection (as sent,
  // framing included); nothing when the time runs out first.
  std::optional<std::string> read_to_close(std::chrono::milliseconds timeout);
  // True when the peer ends the connection within `timeout` without sending
  // anything more.
  bool closed_by_peer(std::chrono::milliseconds timeout);

 private:
  // Appends what arrives within `timeout`; false on the end of the stream or
  // a timeout.
  bool receive(std::chrono::milliseconds timeout);

  int fd_ = -1;
  std::string pending_;
};

// Sends one request on a fresh connection to the socket and reads the answer.
std::optional<HttpAnswer> http_over_unix(const std::filesystem::path& socket, const HttpCall& call,
                                         const std::optional<RunAs>& as = std::nullopt);

class DaemonProcess {
 public:
  // Starts `brackwen-runtime serve --state-dir <state_dir>` (the built one,
  // or `program`, a copy placed beside a stand-in worker), as `as` when
  // given, and waits until its socket accepts connections; calls connect as
  // that user too.
  explicit DaemonProcess(std::filesystem::path state_dir,
                         std::vector<std::pair<std::string, std::string>> env = {},
                         std::optional<std::filesystem::path> program = std::nullopt,
                         std::optional<RunAs> as = std::nullopt);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  bool started() const { return !socket_.empty(); }
  const std::filesystem::path& socket() const { return socket_; }
  pid_t pid() const { return pid_; }
  std::optional<HttpAnswer> call(const HttpCall& call) const {
    return http_over_unix(socket_, call, as_);
  }

  // Sends `signal` and waits for the exit; returns the result with stderr.
  ProcessResult stop(int signal, std::chrono::seconds timeout = std::chrono::seconds(15));
  std::string stderr_so_far() const;

 private:
  std::filesystem::path state_dir_;
  std::filesystem::path socket_;
  std::filesystem::path stderr_file_;
  std::optional<RunAs> as_;
  pid_t pid_ = -1;
};

// A port on 127.0.0.1 that refuses every connection (bound, never listening),
// for the API origin of a Daemon that must reach no remote service.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  // "http://127.0.0.1:PORT".
  std::string origin() const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Paths of the built programs, from the test's environment.
std::filesystem::path runtime_program();
std::filesystem::path tolve_program();

}  // namespace brackwen::testing
