// Cached reads through the local API, each side by side with its floor, the
// same SQLite statement run directly on the Daemon's cache file in the same
// run:
// - one page of 50 messages of a room that holds 100,000 of them;
// - one list page (50 items) of a profile that holds 10,000 Topics;
// - GET /local/v1/unread over 5,000 conversations (the floor: the two
//   collection checks and the total).
// The Daemon's rows carry `vs_direct`, their time per read over the floor's;
// the budget is 3 or less. Beside them, the same read through the store's own
// entry point in this process (`store/`: no HTTP, no pool), and the hop alone:
// a no-op sent from an event loop run as the Daemon's connection loops are to
// a blocking pool of the Daemon's size through the store gateway and back,
// beside the same hop as Asio's own posts make it (`plain_asio`). Then the latency of the message
// page (p50, p99), first idle and then while a second connection to the cache file commits
// 1,000-message write transactions into the same room (the store's own history write), with how
// long one such transaction takes. Through a second connection the reads do not wait for the writes
// (WAL); a write of the Daemon's own sync holds the store's locks instead, so a read that comes
// meanwhile waits up to `write_tx_max_ms`. The cache is seeded through the sync's own write
// operations before the Daemon starts. The Daemon takes the machine-wide lock: with another Daemon
// running, run this program inside `unshare -n` (with `ip link set lo up`).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_client.h"
#include "build_config.h"
#include "local-ipc/event_loop_thread.h"
#include "local-ipc/platform/unique_fd.h"
#include "runtime/daemon/cached_read_paths.h"
#include "runtime/projection/history_writer.h"
#include "runtime/projection/open_db.h"
#include "runtime/projection/snapshot.h"
#include "runtime/projection/snapshot_pages.h"
#include "runtime/projection/sqlite.h"
#include "runtime/projection/store.h"
#include "runtime/projection/store_gateway.h"
#include "testing/cache_seed.h"
#include "testing/daemon_process.h"

namespace brackwen::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ipc::UniqueFd;
using json::Json;
using projection::Param;

constexpr int kRoomMessages = 100'000;
constexpr int kSeedBatch = 10'000;
constexpr int kTopics = 10'000;
constexpr int kConversations = 5'000;
constexpr int kWriteBatch = 1'000;
constexpr int kLatencyReads = 3'000;
// The Daemon's blocking pool has this many threads.
constexpr std::size_t kBlockingThreads = 4;

const std::string kMessagesToken = std::string(build::kHumanTokenPrefix) + "benchMessages";
const std::string kTopicsToken = std::string(build::kHumanTokenPrefix) + "benchTopics";
const std::string kUnreadToken = std::string(build::kHumanTokenPrefix) + "benchUnread";
const std::string kUser = testing::hex_id("usr_", 1);
const std::string kRoom = testing::hex_id("topic_", 1);
const std::string kRoomConversation = testing::hex_id("conv_", 1);
// A message text of a usual length.
const std::string kText(120, 'x');

// The statements the cached reads run that the store builds in place; the
// list and unread statements come from the store itself.
constexpr char kMessagesPageSql[] =
    "SELECT sequence,body FROM messages WHERE profile=?1 AND kind=?2 AND room=?3 AND "
    "sequence>?4\n         ORDER BY sequence DESC LIMIT ?6";
constexpr char kCollectionSql[] = "SELECT 1 FROM collections WHERE profile=? AND kind=?";

std::string_view body_of(std::string_view answer) {
  return answer.substr(answer.find("\r\n\r\n") + 4);
}

// ---- The world -------------------------------------------------------------------

struct World {
  testing::TempDir root;
  testing::RefusingPort refusing;
  std::string origin = refusing.origin();
  fs::path state = root.path() / "state";
  std::optional<testing::DaemonProcess> daemon;
  projection::Connection direct;  // the same file, read (and written) beside the Daemon
  // A store of this process on the same file, for the `store/` rows.
  std::shared_ptr<projection::ProjectionStore> store;

  auth::Principal principal(const std::string& token) const {
    return testing::cache_principal(origin, token);
  }
  std::string request(const std::string& token, const std::string& target) const {
    std::string text = "GET " + target + " HTTP/1.1\r\nhost: " + build::kLocalHost +
                       "\r\nx-brackwen-api-base: " + origin + "\r\nauthorization: Bearer " + token +
                       "\r\n";
    if (target.starts_with("/v1/")) text += "x-brackwen-local-read: snapshot\r\n";
    return text + "\r\n";
  }
};

Json topic_item(int n, int unread = 0) {
  return Json{{"id", testing::hex_id("topic_", static_cast<std::uint64_t>(n))},
              {"conversation_id", testing::hex_id("conv_", static_cast<std::uint64_t>(n))},
              {"participant", true},
              {"participation_state", "active"},
              {"title", "Topic " + std::to_string(n)},
              {"unread_count", unread},
              {"updated_at", fmt::format("2026-01-02T03:04:05.{:06}Z", n)}};
}

Json conversation_item(int n) {
  return Json{{"id", testing::hex_id("conv_", static_cast<std::uint64_t>(n))},
              {"unread_count", n % 3},
              {"updated_at", fmt::format("2026-01-03T03:04:05.{:06}Z", n)}};
}

projection::HistoryTarget room_target() {
  projection::HistoryTarget target;
  target.kind = projection::CatalogKind::kTopics;
  target.metadata.id = kRoom;
  target.metadata.conversation_id = kRoomConversation;
  return target;
}

projection::HistoryState messages(int first, int count) {
  projection::HistoryState page;
  page.messages.reserve(static_cast<std::size_t>(count));
  for (int sequence = first; sequence < first + count; ++sequence) {
    page.messages.push_back(testing::history_message(kRoomConversation, sequence, kText));
  }
  return page;
}

Result<void> seed_profiles(testing::CacheSeed& cache, const World& world) {
  const records::Actor human{"human", kUser, {}, {}};
  const Json status{{"actor", Json{{"id", kUser}, {"type", "human"}}}};

  auto room = cache.profile(world.principal(kMessagesToken), human, status);
  if (!room) return fail(std::move(room).error());
  BRACKWEN_TRY(cache.catalog(*room, "topics", {{kRoom, topic_item(1)}}));
  for (int first = 1; first <= kRoomMessages; first += kSeedBatch) {
    BRACKWEN_TRY(cache.history(*room, room_target(), messages(first, kSeedBatch)));
  }

  auto topics = cache.profile(world.principal(kTopicsToken), human, status);
  if (!topics) return fail(std::move(topics).error());
  std::vector<std::pair<std::string, Json>> items;
  for (int n = 1; n <= kTopics; ++n) {
    items.emplace_back(testing::hex_id("topic_", static_cast<std::uint64_t>(n)), topic_item(n));
  }
  BRACKWEN_TRY(cache.catalog(*topics, "topics", items));

  auto unread = cache.profile(world.principal(kUnreadToken), human, status);
  if (!unread) return fail(std::move(unread).error());
  BRACKWEN_TRY(cache.catalog(*unread, "topics", {}));
  items.clear();
  for (int n = 1; n <= kConversations; ++n) {
    items.emplace_back(testing::hex_id("conv_", static_cast<std::uint64_t>(n)),
                       conversation_item(n));
  }
  return cache.catalog(*unread, "conversations", items);
}

Result<void> seed(const World& world) {
  auto cache = testing::CacheSeed::open(world.state);
  if (!cache) return fail(std::move(cache).error());
  BRACKWEN_TRY(seed_profiles(*cache, world));
  return cache->close();
}

// ---- The floors ------------------------------------------------------------------

// Runs one statement to its end, reading every column of every row as the
// page does; false on any failure.
bool run_statement(const projection::Connection& db, std::string_view sql,
                   std::span<const Param> values, int columns) {
  auto statement = db.prepare(sql);
  if (!statement || !statement->bind_all(values)) return false;
  for (;;) {
    auto row = statement->step();
    if (!row) return false;
    if (!*row) return true;
    for (int column = 0; column < columns; ++column) {
      if (statement->column_is_null(column)) continue;
      auto bytes = statement->column_blob(column);
      benchmark::DoNotOptimize(bytes);
    }
  }
}

bool direct_messages_page(const World& world) {
  const auto principal = world.principal(kMessagesToken);
  const Param values[] = {principal.profile_key, "topics", kRoom, 0, 0, 51};
  return run_statement(world.direct, kMessagesPageSql, values, 2);
}

bool direct_list_page(const World& world) {
  const auto principal = world.principal(kTopicsToken);
  const Param values[] = {principal.origin, kUser, principal.profile_key, "topics", "", 0, 51};
  return run_statement(world.direct, projection::kListPageSql, values, 3);
}

bool direct_unread(const World& world) {
  const auto principal = world.principal(kUnreadToken);
  const Param topics[] = {principal.profile_key, "topics"};
  const Param conversations[] = {principal.profile_key, "conversations"};
  const Param total[] = {principal.profile_key};
  return run_statement(world.direct, kCollectionSql, topics, 1) &&
         run_statement(world.direct, kCollectionSql, conversations, 1) &&
         run_statement(world.direct, projection::kUnreadTotalSql, total, 0);
}

// ---- The rows ----------------------------------------------------------------------

// The floor's time per read of its latest run, by pair name.
class FloorTimes {
 public:
  void set(const std::string& name, double seconds) {
    std::lock_guard lock(mutex_);
    times_[name] = seconds;
  }
  std::optional<double> get(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = times_.find(name);
    if (it == times_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, double> times_;
};

void report_time(benchmark::State& state, Clock::time_point start, FloorTimes& floors,
                 const std::string& pair, bool is_floor) {
  if (state.error_occurred() || state.iterations() == 0) return;
  const double per_read = std::chrono::duration<double>(Clock::now() - start).count() /
                          static_cast<double>(state.iterations());
  state.counters["latency_us"] = per_read * 1e6;
  if (is_floor) {
    floors.set(pair, per_read);
  } else if (auto floor = floors.get(pair)) {
    state.counters["vs_direct"] = per_read / *floor;
  }
}

struct ReadTarget {
  std::string token;
  std::string path;
};

void register_pair(const std::string& pair, World& world, FloorTimes& floors,
                   bool (*direct)(const World&), const ReadTarget& target) {
  const std::string request = world.request(target.token, target.path);
  benchmark::RegisterBenchmark(("direct/" + pair).c_str(), [&world, &floors, pair,
                                                            direct](benchmark::State& state) {
    const auto start = Clock::now();
    for (auto _ : state) {
      if (!direct(world)) {
        state.SkipWithError("the statement failed");
        break;
      }
    }
    report_time(state, start, floors, pair, true);
  })->UseRealTime();
  benchmark::RegisterBenchmark(("store/" + pair).c_str(), [&world, &floors, pair,
                                                           target](benchmark::State& state) {
    const auto principal = world.principal(target.token);
    const auto start = Clock::now();
    for (auto _ : state) {
      auto answer = projection::read_local_snapshot(
          *world.store, principal, daemon::cached_read_for_path(target.path), std::nullopt);
      if (!answer) {
        state.SkipWithError(
            ("the read failed: " + std::string(projection::store_error_code(answer.error())))
                .c_str());
        break;
      }
      benchmark::DoNotOptimize(answer);
    }
    report_time(state, start, floors, pair, false);
  })->UseRealTime();
  benchmark::RegisterBenchmark(("daemon/" + pair).c_str(), [&world, &floors, pair,
                                                            request](benchmark::State& state) {
    Client client(world.daemon->socket());
    if (!client.connected()) state.SkipWithError("cannot connect");
    std::string answer;
    const auto start = Clock::now();
    for (auto _ : state) {
      if (!(client.round_trip(request, answer) && answer.starts_with("HTTP/1.1 200 "))) {
        state.SkipWithError(("the read failed: " + answer.substr(0, 300)).c_str());
        break;
      }
    }
    report_time(state, start, floors, pair, false);
  })->UseRealTime();
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

// Writes 1,000-message transactions into the room, one after the other,
// until told to stop; the room's next sequence is kept across runs.
class Writer {
 public:
  explicit Writer(World& world) : world_(world) {}

  void start() {
    stop_ = false;
    thread_ = std::thread([this] { loop(); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool failed() const { return failed_; }
  std::vector<double> commit_times() {
    std::lock_guard lock(mutex_);
    return std::exchange(commit_times_, {});
  }

 private:
  void loop() {
    const auto principal = world_.principal(kMessagesToken);
    const auto target = room_target();
    while (!stop_) {
      projection::HistoryState page = messages(next_, kWriteBatch);
      const auto begin = Clock::now();
      auto transaction =
          projection::Transaction::begin(world_.direct, projection::Transaction::Mode::kImmediate);
      if (!transaction ||
          !projection::write_history_page(world_.direct, principal, target, page).ok() ||
          !transaction->commit()) {
        failed_ = true;
        return;
      }
      const double took = std::chrono::duration<double>(Clock::now() - begin).count();
      next_ += kWriteBatch;
      std::lock_guard lock(mutex_);
      commit_times_.push_back(took);
    }
  }

  World& world_;
  std::thread thread_;
  std::atomic<bool> stop_ = false;
  std::atomic<bool> failed_ = false;
  int next_ = kRoomMessages + 1;
  std::mutex mutex_;
  std::vector<double> commit_times_;
};

// The latency of each of kLatencyReads message pages, idle or with the
// writer committing.
void register_latency(World& world, Writer& writer, bool writing) {
  const std::string request = world.request(kMessagesToken, "/v1/topics/" + kRoom + "/messages");
  benchmark::RegisterBenchmark(
      writing ? "daemon/messages_page_latency/while_writing" : "daemon/messages_page_latency/idle",
      [&world, &writer, writing, request](benchmark::State& state) {
        Client client(world.daemon->socket());
        if (!client.connected()) state.SkipWithError("cannot connect");
        if (writing) writer.start();
        std::vector<double> latencies;
        latencies.reserve(kLatencyReads);
        std::string answer;
        for (auto _ : state) {
          const auto begin = Clock::now();
          if (!(client.round_trip(request, answer) && answer.starts_with("HTTP/1.1 200 "))) {
            state.SkipWithError("the read failed");
            break;
          }
          latencies.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
        }
        if (writing) writer.stop();
        if (writer.failed()) state.SkipWithError("a write transaction failed");
        state.counters["p50_us"] = percentile(latencies, 0.50) * 1e6;
        state.counters["p99_us"] = percentile(latencies, 0.99) * 1e6;
        state.counters["max_us"] = percentile(latencies, 1.0) * 1e6;
        if (writing) {
          const auto commits = writer.commit_times();
          state.counters["write_tx"] = static_cast<double>(commits.size());
          state.counters["write_tx_p50_ms"] = percentile(commits, 0.50) * 1e3;
          state.counters["write_tx_max_ms"] = percentile(commits, 1.0) * 1e3;
        }
      })
      ->Iterations(kLatencyReads)
      ->UseRealTime();
}

// One event loop on a thread of its own, run as a connection loop of the
// Daemon is, and a blocking pool of the Daemon's size.
struct HopRig {
  explicit HopRig(bool daemon_loop) {
    thread = std::thread([this, daemon_loop] {
      if (daemon_loop) {
        ipc::run_event_loop(loop, hops);
      } else {
        ipc::mark_event_loop_thread();
        loop.run();
      }
    });
  }
  ~HopRig() {
    work.reset();
    loop.stop();
    thread.join();
    pool.join();
  }

  boost::asio::io_context loop{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(loop);
  ipc::LoopHops hops;
  boost::asio::thread_pool pool{kBlockingThreads};
  std::thread thread;
};

// The hop as Asio alone makes it: a post to the pool, whose threads sleep
// between jobs, and a post back to the loop, which sleeps meanwhile.
boost::asio::awaitable<void> plain_hop(boost::asio::thread_pool& pool) {
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&pool](auto handler) {
        boost::asio::post(pool, [handler = std::move(handler)]() mutable {
          auto executor = boost::asio::get_associated_executor(handler);
          boost::asio::post(executor, std::move(handler));
        });
      },
      boost::asio::use_awaitable);
}

// `plain`: the hop as Asio alone makes it, on a loop of its own; else the
// store gateway's hop from a loop run as the Daemon's are.
void register_hop(HopRig& rig, bool plain) {
  const char* name = plain ? "hop/plain_asio_post_and_back" : "hop/noop_to_blocking_pool_and_back";
  benchmark::RegisterBenchmark(name, [&rig, plain](benchmark::State& state) {
    std::vector<double> latencies;
    std::promise<void> done;
    boost::asio::co_spawn(
        rig.loop,
        [&state, &rig, &latencies, plain]() -> boost::asio::awaitable<void> {
          for (auto _ : state) {
            const auto begin = Clock::now();
            if (plain) {
              co_await plain_hop(rig.pool);
            } else {
              auto hop = projection::run_store_work(
                  rig.pool, []() -> Result<void, projection::StoreError> { return {}; });
              auto result = co_await std::move(hop);
              benchmark::DoNotOptimize(result);
            }
            latencies.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
          }
        },
        [&done](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
    state.counters["p50_us"] = percentile(latencies, 0.50) * 1e6;
    state.counters["p99_us"] = percentile(latencies, 0.99) * 1e6;
  })->UseRealTime();
}

// The first answer of each read, checked once: the right shape and size.
bool check_answers(World& world) {
  Client client(world.daemon->socket());
  std::string answer;
  const struct {
    std::string token;
    std::string target;
    std::size_t items;  // 0: no items member
  } checks[] = {
      {kMessagesToken, "/v1/topics/" + kRoom + "/messages", 50},
      {kTopicsToken, "/v1/topics", 50},
      {kUnreadToken, "/local/v1/unread", 0},
  };
  for (const auto& check : checks) {
    if (!(client.round_trip(world.request(check.token, check.target), answer) &&
          answer.starts_with("HTTP/1.1 200 "))) {
      std::fprintf(stderr, "GET %s did not answer 200:\n%s\n", check.target.c_str(),
                   answer.c_str());
      return false;
    }
    const auto body = nlohmann::json::parse(body_of(answer), nullptr, false);
    const bool fits = check.items == 0
                          ? body.value("unread_count", 0) > 0
                          : body.value("items", nlohmann::json()).size() == check.items;
    if (!fits) {
      std::fprintf(stderr, "GET %s answered an unexpected page:\n%.300s\n", check.target.c_str(),
                   std::string(body_of(answer)).c_str());
      return false;
    }
  }
  return true;
}

int run(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ::signal(SIGPIPE, SIG_IGN);
  // As the Daemon runs SQLite, for the `store/` rows; the floor's connection
  // asks for SQLite's default locking itself (below).
  if (!projection::use_connections_from_one_thread_at_a_time()) {
    std::fprintf(stderr, "SQLite was used before the benchmark set it up\n");
    return 1;
  }
  use_programs_beside_self();

  World world;
  const auto seeding = Clock::now();
  if (auto seeded = seed(world); !seeded) {
    std::fprintf(stderr, "Seeding the cache failed: %s\n", seeded.error().message.c_str());
    return 1;
  }
  std::fprintf(stderr, "Seeded the cache in %.1f s\n",
               std::chrono::duration<double>(Clock::now() - seeding).count());

  world.daemon.emplace(world.state);
  if (!daemon_started(*world.daemon)) return 1;
  // The floor is the statement as a program with SQLite's defaults runs it,
  // its connection locked by SQLite itself.
  auto direct = projection::Connection::open(
      (world.state / "local.sqlite3").string(),
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX);
  if (!direct || !direct->set_busy_timeout(5000)) {
    std::fprintf(stderr, "Cannot open the cache beside the Daemon\n");
    return 1;
  }
  world.direct = std::move(direct).value();
  // Opened as the Daemon opens its own.
  auto own = projection::open_projection_db(world.state);
  if (!own) {
    std::fprintf(stderr, "Cannot open the cache beside the Daemon\n");
    return 1;
  }
  world.store = std::make_shared<projection::ProjectionStore>(std::move(own).value(), nullptr);
  if (!check_answers(world)) return 1;

  // Each floor runs before its Daemon row, so that row has its figure to
  // compare with. The latency rows come last: their writer grows the room.
  FloorTimes floors;
  register_pair("messages_page", world, floors, direct_messages_page,
                {kMessagesToken, "/v1/topics/" + kRoom + "/messages"});
  register_pair("topics_list_page", world, floors, direct_list_page, {kTopicsToken, "/v1/topics"});
  register_pair("unread", world, floors, direct_unread, {kUnreadToken, "/local/v1/unread"});
  HopRig plain_rig(false);
  register_hop(plain_rig, true);
  HopRig daemon_rig(true);
  register_hop(daemon_rig, false);
  Writer writer(world);
  register_latency(world, writer, false);
  register_latency(world, writer, true);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  world.direct.close();
  world.store.reset();
  return stop_daemon_cleanly(*world.daemon) ? 0 : 1;
}

}  // namespace
}  // namespace brackwen::bench

int main(int argc, char** argv) { return brackwen::bench::run(argc, argv); }
