// Sync ingest into the projection: history pages of 100 messages written
// through the sync's guarded history writer, side by side with their floor, a
// bare batched insert of the same rows (one transaction, one prepared
// statement, bodies already serialised) into a table of the same shape on
// the same connection. The writer's row carries `vs_bare`, its per-page time
// over the floor's; the budget is 2 or less. A second pair measures a pass
// over 1,000 rooms that are all current: the listing of the history targets
// and each room's step, which must send nothing, set against the bare target
// query (`vs_query`).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "local-ipc/sha256.h"
#include "runtime/projection/cache_json.h"
#include "runtime/projection/cursor.h"
#include "runtime/projection/history_sync.h"
#include "runtime/projection/open_db.h"
#include "runtime/projection/schema.h"
#include "runtime/projection/sync_operations.h"
#include "testing/temp_dir.h"
#include "testing/token_fixtures.h"

namespace brackwen::bench {
namespace {

using ::brackwen::ipc::fixtures::human_token;

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace projection;
using Clock = std::chrono::steady_clock;

// Two pairs of benchmarks run against a freshly migrated projection store, each pair being a floor
// in plain SQL and the real sync code doing the same job. The first pair writes pages of
// consecutive messages; the second goes over 1,000 seeded rooms that have nothing to fetch. A
// Projection supplies the store and the sync context, which have to be opened before anything else
// is called. The floors leave their mean seconds in file-level optionals, from which the measured
// rows compute their ratios, so each floor must be registered ahead of its partner.
constexpr int kPageSize = 100;
constexpr int kRooms = 1000;
const std::string kRoom = "topic_0123456789abcdef0123456789abcdef";
const std::string kConversation = "conv_0123456789abcdef0123456789abcdef";

using ::brackwen::testing::TempDir;

// A migrated store on a file of its own, with the Daemon's connection
// settings, and a Human pass over a profile whose row exists.
struct Projection {
  TempDir dir;
  std::shared_ptr<ProjectionStore> store;
  std::optional<SyncContext> context;

  // Runs the steps in the order they depend on each other: open the database, migrate it into a
  // store, note a pass, begin it with the noted generation, then store the profile's identity
  // through the finished context. Any failure returns false, and `context` may then still be
  // empty, so callers must check the result before using it.
  bool open() {
    auto connection = open_projection_db(dir.path());
    if (!connection) return false;
    auto migrated = migrate_projection_store(std::move(connection).value(), nullptr);
    if (!migrated) return false;
    store = *migrated;
    auth::Principal principal;
    principal.origin = "https://api.tolve.example";
    principal.token = human_token("bench");
    // The key hashes origin and token with one NUL byte between them. The byte is built with a
    // count because the literal "\0" would be read as an empty C string and add nothing.
    principal.profile_key =
        ipc::sha256_hex(principal.origin + std::string(1, '\0') + human_token("bench"));
    auto ticket = note_sync_pass(*store, principal);
    if (!ticket) return false;
    auto generation = begin_sync_pass(*store, principal, ticket->noted_generation);
    if (!generation) return false;
    records::Actor actor{"human", "usr_00000000000000000000000000000001", std::nullopt,
                         std::nullopt};
    // Carries the generation that `begin_sync_pass` returned, so the writes made through this
    // context belong to the pass just begun.
    context = SyncContext{actor, store, principal, *generation};
    return sync_store_profile_identity(*context, json::Json::object()).ok();
  }

  // Holds the store's connection for the whole batch and gives it back on return. The text may
  // contain several statements.
  bool run(const std::string& sql) {
    ConnectionGuard connection(*store);
    return connection && connection->execute_batch(sql).ok();
  }
};

// The id is the sequence in hexadecimal, padded to 32 digits: sequence 255 ends in "ff" after 30
// zeros. Distinct sequences thus give distinct ids.
json::Json message_json(std::int64_t sequence) {
  return {{"message_id", fmt::format("msg_{:032x}", sequence)},
          {"conversation_id", kConversation},
          {"sequence", sequence},
          {"created_at", "2026-01-02T03:04:05.123456Z"},
          {"actor_type", "human"},
          {"actor_id", "usr_00000000000000000000000000000001"},
          {"payload", {{"text", fmt::format("message number {} of the benchmark", sequence)}}},
          {"reply_to", nullptr}};
}

// Builds one page of 100 messages starting at `first`. For 101 it holds sequences 101 to 200, with
// the sync cursor at 200 and the previous cursor at 101, so both cursors name messages that are in
// the page.
HistoryState page_state(std::int64_t first) {
  HistoryState state;
  for (std::int64_t sequence = first; sequence < first + kPageSize; ++sequence) {
    HistoryMessage message;
    message.message_id = fmt::format("msg_{:032x}", sequence);
    message.conversation_id = kConversation;
    message.sequence = sequence;
    message.created_at = *json::parse_rfc3339("2026-01-02T03:04:05.123456Z");
    // The JSON document repeats the id, conversation, sequence and time set on the struct above;
    // the two must agree when either is changed.
    message.item = json::JsonValue(message_json(sequence));
    state.messages.push_back(std::move(message));
  }
  state.sync_cursor = encode_cursor(kRoom, first + kPageSize - 1);
  state.previous_cursor = encode_cursor(kRoom, first);
  return state;
}

// Stays empty if the floor was filtered out or failed, in which case the ratio is left out.
std::optional<double> floor_per_page;
std::optional<double> floor_per_pass;

void BM_BareBatchedInsert(benchmark::State& state) {
  Projection projection;
  if (!projection.open() ||
      !projection.run("CREATE TABLE bare_messages(profile TEXT NOT NULL, kind TEXT NOT NULL, "
                      "room TEXT NOT NULL, sequence INTEGER NOT NULL, id TEXT NOT NULL, "
                      "body BLOB NOT NULL, PRIMARY KEY(profile, kind, room, sequence), "
                      "UNIQUE(profile, kind, room, id)) STRICT")) {
    state.SkipWithError("no store");
    return;
  }
  // A reference into the context, valid for as long as `projection` lives and its context is not
  // replaced.
  const std::string& key = projection.context->principal.profile_key;
  // Moves on by a page per round, so no row repeats a sequence or an id. A repeat would break the
  // table's primary key or its UNIQUE constraint.
  std::int64_t next = 1;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const HistoryState page = page_state(next);
    // The bodies are serialised while the timing is paused and before the local clock starts, so
    // the floor pays for the insert alone.
    std::vector<std::string> bodies;
    for (const HistoryMessage& message : page.messages) {
      bodies.push_back(*write_cache_document(message.item.get()));
    }
    state.ResumeTiming();
    const auto start = Clock::now();
    // Taking the connection, beginning the transaction and preparing the statement fall inside the
    // timed span, once per page and not once per row.
    ConnectionGuard connection(*projection.store);
    const Connection& db = *connection;
    auto transaction = Transaction::begin(db);
    auto statement = db.prepare(
        "INSERT INTO bare_messages(profile,kind,room,sequence,id,body) VALUES (?,?,?,?,?,?)");
    // If either failed, the loop is skipped and neither the statement nor the commit is touched.
    bool ok = transaction.ok() && statement.ok();
    for (std::size_t i = 0; ok && i < page.messages.size(); ++i) {
      const HistoryMessage& message = page.messages[i];
      const Param values[] = {
          key, "topics", kRoom, message.sequence, message.message_id, Blob{bodies[i]}};
      // A statement that has been stepped must be reset before it accepts new bindings. On the
      // first row the reset changes nothing.
      ok = statement->reset().ok() && statement->bind_all(values).ok() && statement->step().ok();
    }
    // Commits only when all 100 rows went in.
    ok = ok && transaction->commit().ok();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) {
      state.SkipWithError("the bare insert failed");
      break;
    }
    next += kPageSize;
  }
  if (state.iterations() == 0 || state.error_occurred()) return;
  floor_per_page = seconds / static_cast<double>(state.iterations());
  state.counters["page_us"] = *floor_per_page * 1e6;
}

void BM_SyncWriterPage(benchmark::State& state) {
  Projection projection;
  if (!projection.open()) {
    state.SkipWithError("no store");
    return;
  }
  // The target names the same room and conversation as the messages and cursors that `page_state`
  // makes.
  HistoryTarget target;
  target.kind = CatalogKind::kTopics;
  target.metadata.id = kRoom;
  target.metadata.conversation_id = kConversation;
  // Pages follow one another without a gap: 1 to 100, then 101 to 200. The history therefore grows
  // through the run, as the floor's table does.
  std::int64_t next = 1;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const HistoryState page = page_state(next);
    state.ResumeTiming();
    const auto start = Clock::now();
    // The page holds parsed JSON here, whereas the floor is handed bodies that are already
    // serialised.
    auto written = sync_write_history_page(*projection.context, target, page);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!written) {
      state.SkipWithError("the sync writer failed");
      break;
    }
    next += kPageSize;
  }
  if (state.iterations() == 0 || state.error_occurred()) return;
  const double per_page = seconds / static_cast<double>(state.iterations());
  state.counters["page_us"] = per_page * 1e6;
  if (floor_per_page) state.counters["vs_bare"] = per_page / *floor_per_page;
}

// 1,000 Topics whose stored cursor is at their last sequence.
bool seed_current_rooms(Projection& projection) {
  // Everything goes into one batch between BEGIN and COMMIT, so the 2,000 room rows cost a single
  // transaction.
  const std::string& key = projection.context->principal.profile_key;
  std::string sql = "BEGIN;";
  for (int i = 0; i < kRooms; ++i) {
    const std::string room = fmt::format("topic_{:032x}", i + 1);
    const std::string body = fmt::format(R"({{"id":"{}","participant":true,"last_sequence":{},)"
                                         R"("updated_at":"2026-01-02T03:04:05Z"}})",
                                         room, 40 + i);
    // The catalog body and the history cursor must use the same sequence, or the room would no
    // longer count as current. For i = 0 the room id ends in 1 and both say 40; for i = 999 both
    // say 1039.
    sql += fmt::format(
        "INSERT INTO catalog(profile,kind,id,rank,body) VALUES ('{0}','topics','{1}',{2},"
        "CAST('{3}' AS BLOB));"
        "INSERT INTO history(profile,kind,id,revision,cursor,previous_cursor) VALUES "
        "('{0}','topics','{1}',0,'{4}','');",
        key, room, i, body, encode_cursor(room, 40 + i));
  }
  // These two statements complete the profile's state: a `collections` row for topics and a
  // `bootstrapped` value on the profile, whose row `open()` has already made.
  sql += fmt::format(
      "INSERT INTO collections(profile,kind,cursor) VALUES ('{0}','topics','');"
      "UPDATE profiles SET bootstrapped=1767322800000000 WHERE key='{0}';COMMIT;",
      key);
  return projection.run(sql);
}

// The targets of the pass, then every room's step on the pass's executor,
// its store work on the blocking pool.
void BM_NoOpPassOverRooms(benchmark::State& state) {
  Projection projection;
  if (!projection.open() || !seed_current_rooms(projection)) {
    state.SkipWithError("no store");
    return;
  }
  asio::io_context io;
  asio::thread_pool blocking(2);
  // Holds a pointer to the pool, so the pool must outlive every step run with this scope.
  const SyncScope scope{*projection.context, &blocking};
  const auto bootstrapped_at = std::chrono::system_clock::now();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    // Starts at 1 so that a pass which stops before the listing is accepted cannot look like one
    // that fetched nothing.
    std::uint64_t fetched = 1;
    bool ok = false;
    // The coroutine works on locals of this iteration by reference. That holds because `io.run()`
    // below returns only once the coroutine has finished.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto listing =
              run_store_step(scope, [&] { return sync_list_history_targets(scope.context); });
          auto targets = co_await std::move(listing);
          // An early return leaves `ok` false, which is how a failed listing or a wrong number of
          // rooms reaches the check after the run.
          if (!targets || targets->size() != kRooms) co_return;
          fetched = 0;
          // Rooms are stepped one after another, so the pass time is the sum of the steps and
          // dividing by the room count gives a fair mean.
          for (const HistoryTarget& target : *targets) {
            auto step = sync_room_history(scope, target, bootstrapped_at);
            auto room = co_await std::move(step);
            if (!room) co_return;
            fetched += *room;
          }
          ok = true;
        },
        [](std::exception_ptr) {});
    io.run();
    // A context that has run out of work is stopped, and without the restart the next `run()`
    // would return at once. An exception in the coroutine is dropped by the handler above but
    // still shows, as `ok` stays false.
    io.restart();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok || fetched != 0) {
      state.SkipWithError("the pass did not find every room current");
      break;
    }
  }
  blocking.join();
  if (state.iterations() == 0 || state.error_occurred()) return;
  const double per_pass = seconds / static_cast<double>(state.iterations());
  state.counters["pass_ms"] = per_pass * 1e3;
  // The same time spread over the rooms: a pass of 5 ms is 5 microseconds per room.
  state.counters["room_us"] = per_pass * 1e6 / kRooms;
  if (floor_per_pass) state.counters["vs_query"] = per_pass / *floor_per_pass;
}

// The floor of the no-op pass: the same target query run directly, its rows
// read without the cache's checks.
void BM_BareTargetQuery(benchmark::State& state) {
  Projection projection;
  if (!projection.open() || !seed_current_rooms(projection)) {
    state.SkipWithError("no store");
    return;
  }
  const std::string& key = projection.context->principal.profile_key;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    ConnectionGuard connection(*projection.store);
    // The left join keeps rooms that have no history row, which is why the revision and previous
    // cursor get defaults. Here every seeded room has one.
    auto statement = connection->prepare(
        "SELECT c.kind,c.id,c.body,h.cursor,COALESCE(h.previous_cursor,''),"
        "COALESCE(h.revision,0) FROM catalog c LEFT JOIN history h ON "
        "(h.profile,h.kind,h.id)=(c.profile,c.kind,c.id) WHERE c.profile=? AND c.kind IN "
        "('topics','conversations') AND c.body IS NOT NULL ORDER BY c.rank DESC,c.id DESC");
    const Param values[] = {key};
    int rows = 0;
    // If preparing or binding fails, `rows` stays 0 and the count check below reports it.
    if (statement && statement->bind_all(values)) {
      while (true) {
        auto more = statement->step();
        // An error and the end of the rows both leave the loop; an error partway shows up as a
        // count below 1,000.
        if (!more || !*more) break;
        benchmark::DoNotOptimize(statement->column_blob(2));
        ++rows;
      }
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (rows != kRooms) {
      state.SkipWithError("the query did not find every room");
      break;
    }
  }
  if (state.iterations() == 0 || state.error_occurred()) return;
  floor_per_pass = seconds / static_cast<double>(state.iterations());
  state.counters["pass_ms"] = *floor_per_pass * 1e3;
}

}  // namespace
}  // namespace brackwen::bench

// The floors run first so that the measured rows can be set against them.
BENCHMARK(brackwen::bench::BM_BareBatchedInsert)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(brackwen::bench::BM_SyncWriterPage)->Unit(benchmark::kMicrosecond)->UseRealTime();
// Registered ahead of the no-op pass although it is defined after it, since registration order
// decides which runs first.
BENCHMARK(brackwen::bench::BM_BareTargetQuery)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(brackwen::bench::BM_NoOpPassOverRooms)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
