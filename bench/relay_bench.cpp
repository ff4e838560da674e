// One jcode turn's model exchange through the loopback relay, side by side
// with the same exchange sent straight to the provider: a streamed chat
// request with a 32 KiB conversation, answered with a 1,000-chunk reply. The
// provider is the fake one over plain http on loopback (the fixture
// provider), so both sides pay the same transport. Each iteration of the
// relay side is a whole turn's relay: listener, relay, client, exchange,
// stop; the relay builds its provider client per turn, so the direct side
// makes one per exchange as well. Counters: `relay_ms` and `direct_ms` per exchange, `vs_direct`
// (the budget is 3 or less) and `owner_check_share`, the part of the relay's time spent proving the
// client's process.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "build_config.h"
#include "llm/endpoint.h"
#include "llm/provider_client.h"
#include "local-ipc/platform/child_process.h"
#include "local-ipc/platform/loopback_listener.h"
#include "testing/fake_provider/test_ca.h"
#include "testing/temp_dir.h"
#include "worker/harness/model_relay.h"
#include "worker/harness/prompt_reference.h"
#include "worker/harness/relay_server.h"

namespace brackwen::bench {
namespace {

namespace asio = boost::asio;
using namespace worker::harness;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kModel[] = "bench-model";
constexpr char kSecret[] = "00112233445566778899aabbccddeeff";
constexpr int kReplyChunks = 1000;
constexpr std::size_t kConversationBytes = 32 * 1024;
constexpr int kTurns = 8;

std::string bin_dir() {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  std::string self(path, length > 0 ? static_cast<std::size_t>(length) : 0);
  return self.substr(0, self.rfind('/'));
}

// The fake provider as a child; its control port also serves the providers
// over plain http.
struct Provider {
  std::optional<ipc::ChildInJob> child;
  std::uint16_t plain_port = 0;
  std::string dir;
};

std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> work) {
  std::promise<T> promise;
  auto done = promise.get_future();
  asio::co_spawn(io, std::move(work), [&promise](std::exception_ptr thrown, T value) {
    if (thrown) {
      promise.set_exception(thrown);
    } else {
      promise.set_value(std::move(value));
    }
  });
  return done.get();
}

net::HttpRequest post(std::string url, std::string body) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"content-type", "application/json"}};
  request.body = std::move(body);
  return request;
}

asio::awaitable<std::optional<std::string>> exchange(net::HttpClient& client,
                                                     net::HttpRequest request) {
  auto answer = co_await client.send(std::move(request));
  if (!answer || answer->status != 200) co_return std::nullopt;
  co_return std::move(answer->body);
}

void BM_RelayExchange(benchmark::State& state) {
  const ::brackwen::testing::TempDir temp;
  const std::string dir = temp.path().string();
  auto ca = fake_provider::make_test_ca(dir);
  if (!ca) return state.SkipWithError("openssl could not make the test certificates");
  ipc::ChildCommand command;
  command.program = bin_dir() + "/fake-provider";
  command.args = {ca->leaf_pem.string(), ca->leaf_key.string()};
  command.stdin_mode = ipc::ChildCommand::Stdio::kPipe;
  command.stdout_mode = ipc::ChildCommand::Stdio::kPipe;
  auto provider = ipc::spawn_child_in_job(command);
  if (!provider) return state.SkipWithError("the fake provider did not start");
  std::istringstream ports(read_line(provider->stdout_pipe().get()).substr(5));
  unsigned tls_port = 0;
  unsigned plain_port = 0;
  ports >> tls_port >> plain_port;
  const std::string base = "http://127.0.0.1:" + std::to_string(plain_port);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });

  // The reply: 1,000 content deltas of 16 bytes.
  net::HttpClient control = *net::HttpClient::create(io.get_executor());
  net::HttpRequest configure =
      post(base + "/__fake/config", Json{{"key", build::kProviderFixtureKey},
                                         {"reply_text", std::string(16 * kReplyChunks, 'r')},
                                         {"reply_chunks", kReplyChunks}}
                                        .dump());
  if (!run_on(io, exchange(control, configure))) {
    return state.SkipWithError("the fake provider could not be configured");
  }
  auto connection = llm::make_provider_connection(
      {llm::ProviderFormat::kOpenai, base + "/v1", build::kProviderFixtureKey}, std::string(kModel),
      llm::FixtureException::kAllowed);
  if (!connection) return state.SkipWithError("no fixture provider connection");

  // The conversation: kTurns user turns with their answers, 32 KiB in all
  // once the prompts are in; the relay sees references, the provider texts.
  PromptEntries entries;
  Json relayed = Json::array({{{"role", "system"}, {"content", "You are terse."}}});
  Json direct = relayed;
  const std::size_t piece = kConversationBytes / (2 * kTurns);
  for (int turn = 0; turn < kTurns; ++turn) {
    const std::string prompt = "Question " + std::to_string(turn) + ": " + std::string(piece, 'q');
    const std::string reference = prompt_reference(add_prompt_entry(entries, prompt));
    relayed.push_back({{"role", "user"}, {"content", reference}});
    direct.push_back({{"role", "user"}, {"content", prompt}});
    if (turn + 1 < kTurns) {
      const Json answer = {{"role", "assistant"}, {"content", std::string(piece, 'a')}};
      relayed.push_back(answer);
      direct.push_back(answer);
    }
  }
  const std::string relayed_body =
      Json{{"model", kModel}, {"stream", true}, {"messages", relayed}}.dump();
  const std::string direct_body =
      Json{{"model", kModel}, {"stream", true}, {"messages", direct}}.dump();
  const auto prompts = std::make_shared<const PromptEntries>(std::move(entries));

  std::atomic<std::int64_t> owner_ns{0};
  const OwnerCheck timed_owner_check = [&owner_ns](pid_t pid, ipc::Ipv4Endpoint client,
                                                   ipc::Ipv4Endpoint server) {
    const auto start = Clock::now();
    const bool owned = ipc::loopback_client_owned_by(pid, client, server);
    owner_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return owned;
  };

  // The harness's own client lives in another process in a turn; it is made
  // once here so that only the relay's work is timed on that side.
  net::HttpClient harness = *net::HttpClient::create(io.get_executor());
  double relay_seconds = 0;
  double direct_seconds = 0;
  for (auto _ : state) {
    // Through a fresh relay, as one turn.
    auto start = Clock::now();
    auto listener = ipc::bind_loopback_listener();
    auto progress = std::make_shared<RelayProgress>();
    progress->advance(ExchangeState::kIdle, ExchangeState::kArmed);
    RelayConfig config{*connection, kSecret,           progress,         prompts,
                       ::getpid(),  listener->address, timed_owner_check};
    const RelayRoutes routes = relay_routes(kSecret, listener->address);
    RelayServer server(io.get_executor(), std::move(listener->fd),
                       *start_model_relay(io.get_executor(), std::move(config)));
    asio::co_spawn(io, server.run(), [](std::exception_ptr) {});
    {
      net::HttpRequest request =
          post("http://" + routes.authority + routes.chat_path, relayed_body);
      if (!run_on(io, exchange(harness, request))) return state.SkipWithError("relay refused");
    }
    server.stop();
    relay_seconds += std::chrono::duration<double>(Clock::now() - start).count();

    // Straight to the provider with a client made for it.
    start = Clock::now();
    {
      net::HttpClient client = *llm::build_provider_client(io.get_executor());
      net::HttpRequest request = llm::build_provider_request(*connection);
      request.headers.emplace_back("content-type", "application/json");
      request.headers.emplace_back("accept", "text/event-stream");
      request.body = direct_body;
      if (!run_on(io, exchange(client, request))) return state.SkipWithError("provider refused");
    }
    direct_seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["relay_ms"] = relay_seconds * 1000 / n;
  state.counters["direct_ms"] = direct_seconds * 1000 / n;
  state.counters["vs_direct"] = relay_seconds / direct_seconds;
  state.counters["owner_check_share"] = static_cast<double>(owner_ns.load()) / 1e9 / relay_seconds;
  state.counters["request_kb"] = static_cast<double>(direct_body.size()) / 1024;

  work.reset();
  io.stop();
  loop.join();
  provider->stdin_pipe().reset();
}

BENCHMARK(BM_RelayExchange)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brackwen::bench

BENCHMARK_MAIN();
