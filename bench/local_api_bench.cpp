// Round trips of the local API: GET /local/v1/info over the Daemon's socket on
// keep-alive connections, with 1 and with 8 clients at once, measured side by
// side with their floor, a bare Unix-socket server that answers the same
// request bytes with the same response bytes. The Daemon's rows carry
// `vs_echo`, their per-request time over the floor's with as many clients;
// the budget is 3 or less, and at least 20,000 requests/s with 8 clients.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_client.h"
#include "build_config.h"
#include "local-ipc/platform/unique_fd.h"
#include "testing/daemon_process.h"

namespace brackwen::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ipc::UniqueFd;

constexpr int kClientCounts[] = {1, 8};

std::string info_request() {
  return std::string("GET /local/v1/info HTTP/1.1\r\nhost: ") + build::kLocalHost + "\r\n\r\n";
}

// The floor: a thread per connection that reads one request's worth of bytes
// and writes the fixed answer, with nothing else in between.
class EchoServer {
 public:
  EchoServer(const fs::path& socket, std::string request, std::string response)
      : socket_(socket), request_(std::move(request)), response_(std::move(response)) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (!listener_ || socket.native().size() >= sizeof(addr.sun_path)) {
      listener_.reset();
      return;
    }
    std::memcpy(addr.sun_path, socket.c_str(), socket.native().size());
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener_.get(), 64) != 0) {
      listener_.reset();
      return;
    }
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~EchoServer() {
    // Wakes the blocked accept; the connection threads end when their
    // clients hang up, which every benchmark run does before it returns.
    if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& connection : connections_) connection.join();
  }

  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  bool listening() const { return listener_.valid(); }
  const fs::path& socket() const { return socket_; }

 private:
  void accept_loop() {
    for (;;) {
      UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer) return;
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, fd = std::move(peer)] { serve(fd.get()); });
    }
  }

  void serve(int fd) const {
    char buffer[4096];
    std::size_t pending = 0;
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) return;
      pending += static_cast<std::size_t>(n);
      for (; pending >= request_.size(); pending -= request_.size()) {
        if (!send_all(fd, response_)) return;
      }
    }
  }

  fs::path socket_;
  std::string request_;
  std::string response_;
  UniqueFd listener_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
};

// The floor's per-request time of its latest run, by client count, so that
// the Daemon's rows that run after it can be set against it.
class FloorTimes {
 public:
  void begin_run(int clients) {
    std::lock_guard lock(mutex_);
    runs_[clients] = {};
  }
  void add_client(int clients, double seconds_per_request) {
    std::lock_guard lock(mutex_);
    auto& run = runs_[clients];
    run.sum += seconds_per_request;
    ++run.count;
  }
  std::optional<double> mean(int clients) const {
    std::lock_guard lock(mutex_);
    auto it = runs_.find(clients);
    if (it == runs_.end() || it->second.count == 0) return std::nullopt;
    return it->second.sum / it->second.count;
  }

 private:
  struct Run {
    double sum = 0;
    int count = 0;
  };
  mutable std::mutex mutex_;
  std::map<int, Run> runs_;
};

// One client thread of a run: its own connection, round trips until the
// library says stop, each answer checked against the captured one.
void run_clients(benchmark::State& state, const fs::path& socket, const std::string& request,
                 const std::string& expected, FloorTimes& floors, bool is_floor) {
  const int clients = state.threads();
  // The reset happens before the start barrier that every thread of the run
  // passes, so no client of this run has recorded anything yet.
  if (is_floor && state.thread_index() == 0) floors.begin_run(clients);
  Client client(socket);
  if (!client.connected()) state.SkipWithError("cannot connect");
  std::string answer;
  answer.reserve(expected.size());
  // Each client times its own round trips, from its first to its last,
  // leaving out the waits for the other clients at the start and the end.
  Clock::time_point start;
  Clock::time_point end;
  benchmark::IterationCount done = 0;
  for (auto _ : state) {
    if (done == 0) start = Clock::now();
    if (!client.round_trip(request, answer) || answer != expected) {
      state.SkipWithError("the answer differs from the captured one");
      break;
    }
    if (++done == state.max_iterations) end = Clock::now();
  }
  if (state.error_occurred() || done == 0 || done != state.max_iterations) return;

  const double per_request =
      std::chrono::duration<double>(end - start).count() / static_cast<double>(done);
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["latency_us"] =
      benchmark::Counter(per_request * 1e6, benchmark::Counter::kAvgThreads);
  if (is_floor) {
    floors.add_client(clients, per_request);
  } else if (auto floor = floors.mean(clients)) {
    state.counters["vs_echo"] =
        benchmark::Counter(per_request / *floor, benchmark::Counter::kAvgThreads);
  }
}

void register_round_trips(const char* name, const fs::path& socket, const std::string& request,
                          const std::string& expected, FloorTimes& floors, bool is_floor) {
  auto* family = benchmark::RegisterBenchmark(
      name, [&socket, &request, &expected, &floors, is_floor](benchmark::State& state) {
        run_clients(state, socket, request, expected, floors, is_floor);
      });
  for (int clients : kClientCounts) family->Threads(clients);
  family->UseRealTime();
}

int run(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ::signal(SIGPIPE, SIG_IGN);

  use_programs_beside_self();
  testing::TempDir root;
  testing::DaemonProcess daemon(root.path() / "state");
  if (!daemon_started(daemon)) return 1;

  // The floor answers with the bytes the Daemon really sends.
  const std::string request = info_request();
  std::string response;
  {
    Client capture(daemon.socket());
    if (!capture.round_trip(request, response) || !response.starts_with("HTTP/1.1 200 ")) {
      std::fprintf(stderr, "GET /local/v1/info did not answer 200:\n%s\n", response.c_str());
      return 1;
    }
  }
  EchoServer echo(root.path() / "echo.sock", request, response);
  if (!echo.listening()) {
    std::fprintf(stderr, "The echo server cannot listen on %s\n", echo.socket().c_str());
    return 1;
  }

  // The floor runs first, so each Daemon row has its figure to compare with.
  FloorTimes floors;
  register_round_trips("echo_floor", echo.socket(), request, response, floors, true);
  register_round_trips("daemon_info", daemon.socket(), request, response, floors, false);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  return stop_daemon_cleanly(daemon) ? 0 : 1;
}

}  // namespace
}  // namespace brackwen::bench

int main(int argc, char** argv) { return brackwen::bench::run(argc, argv); }
