// Fixture of the sync-side store tests: a migrated store, a running pass of
// a Human or an Agent, items built from JSON text, and read-only looks into
// the tables.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runtime/projection/catalog_write.h"
#include "runtime/projection/history_state.h"
#include "runtime/projection/reset.h"
#include "runtime/projection/sync_operations.h"
#include "testing/store_fixture.h"

namespace brackwen::projection::testing {

inline const std::string kHumanId = "usr_00000000000000000000000000000001";
inline const std::string kAgentId = "agtc_00000000000000000000000000000002";
inline const std::string kOtherConversation = "conv_fedcba9876543210fedcba9876543210";
inline const std::string kFriend = "usr_0123456789abcdef0123456789abcdef";

// "msg_" and 32 digits ending in `n`.
inline std::string message_id(int n) {
  // The number is padded with zeros to 32 digits: 12 gives "msg_", 30 zeros and "12". An int
  // prints as at most 11 characters, so the subtraction cannot wrap.
  std::string digits = std::to_string(n);
  return "msg_" + std::string(32 - digits.size(), '0') + digits;
}

// Throws on malformed text, so a slip in the JSON of a case ends that test at once.
inline json::Json json(const std::string& text) { return json::Json::parse(text); }

inline records::Actor human_actor() { return {"human", kHumanId, std::nullopt, std::nullopt}; }
inline records::Actor agent_actor(std::optional<std::string> topic,
                                  std::vector<std::string> scopes) {
  return {"agent", kAgentId, std::move(topic), std::move(scopes)};
}

// A test gets its context from start_pass() or human_pass(), changes the store through apply() or
// the sync calls, then compares what count(), text() or dump() read back by plain SQL.
class SyncStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh_store(); }

  // A store on a file of its own, for each case of a table.
  void fresh_store() {
    // Earlier directories stay in dirs_ until the fixture goes, so an older store that a context
    // still uses keeps its file.
    dirs_.push_back(std::make_unique<TempDir>());
    store_ = migrate_file(dirs_.back()->path() / "local.sqlite3");
    ASSERT_NE(store_, nullptr);
  }

  // Starts a pass of the principal, as the Daemon does before running one.
  SyncContext start_pass(const auth::Principal& principal, records::Actor actor) {
    // The generation noted here is what begin_sync_pass() is given. Failures are recorded with
    // EXPECT because ASSERT cannot be used in a function that returns a value; the fallback 0 just
    // lets the helper finish.
    auto ticket = note_sync_pass(*store_, principal);
    EXPECT_TRUE(ticket.ok());
    auto generation =
        begin_sync_pass(*store_, principal, ticket.ok() ? ticket->noted_generation : 0);
    EXPECT_TRUE(generation.ok());
    return SyncContext{std::move(actor), store_, principal, generation.ok() ? *generation : 0};
  }
  // A Human pass whose profile row exists.
  SyncContext human_pass() {
    SyncContext context = start_pass(human(), human_actor());
    EXPECT_TRUE(sync_store_profile_identity(context, json(R"({"actor":{}})")).ok());
    return context;
  }

  CatalogRecord record(CatalogKind kind, const std::string& id, const std::string& value) {
    auto made = catalog_entry_from_item(kind, id, json(value));
    EXPECT_TRUE(made.ok()) << value;
    return made.ok() ? std::move(made).value() : CatalogRecord{};
  }
  // Applies one changes page of (id, value) items.
  Result<std::uint64_t, StoreError> apply(
      const SyncContext& context, CatalogKind kind,
      const std::vector<std::pair<std::string, std::string>>& items,
      const std::string& cursor = "c1") {
    std::vector<records::RemoteItem> changed;
    for (const auto& [id, value] : items) changed.push_back({id, json::JsonValue(json(value))});
    auto records = merge_catalog_entries(kind, changed);
    // A failed merge is returned before the store is touched, so a test can check merge errors and
    // store errors through the same call.
    if (!records) return fail(std::move(records).error());
    return sync_apply_collection_page(context, kind, *records, cursor);
  }

  // Builders, public for the tables outside the fixture.
 public:
  static HistoryTarget target(CatalogKind kind, const std::string& id,
                              const std::string& conversation = "") {
    HistoryTarget made;
    made.kind = kind;
    made.metadata.id = id;
    made.metadata.conversation_id = conversation;
    return made;
  }
  // An id_number of 0 means "same as the sequence". message(5, room) gets the id of 5, while
  // message(5, room, 9) puts id 9 at sequence 5, for cases where ids and sequences disagree. The
  // item repeats three of the struct's fields, so the two must be changed together.
  static HistoryMessage message(int sequence, const std::string& conversation, int id_number = 0) {
    const std::string id = message_id(id_number != 0 ? id_number : sequence);
    json::Json item = json::Json::object();
    item["sequence"] = sequence;
    item["message_id"] = id;
    item["conversation_id"] = conversation;
    HistoryMessage made;
    made.message_id = id;
    made.conversation_id = conversation;
    made.sequence = sequence;
    made.created_at = *json::parse_rfc3339("2026-01-02T03:04:05Z");
    made.item = json::JsonValue(std::move(item));
    return made;
  }
  static HistoryState state(std::int64_t revision, std::vector<HistoryMessage> messages,
                            const std::string& cursor = "s", const std::string& previous = "") {
    // The struct takes both cursors first and the revision last, unlike the parameters above.
    return {cursor, previous, std::move(messages), revision};
  }

 protected:
  // Read-only looks.
  std::int64_t count(const std::string& sql) {
    // Stays -1 if the callback does not run, a value that no row count can equal.
    std::int64_t value = -1;
    with_connection(*store_, [&](const Connection& c) { value = query_int(c, sql); });
    return value;
  }
  std::string text(const std::string& sql) {
    std::string value;
    with_connection(*store_, [&](const Connection& c) { value = query_text(c, sql); });
    return value;
  }
  std::string body(const std::string& id) {
    // A NULL body reads as '<null>' and so differs from an empty one. The id is joined into the
    // SQL as it is, so it must not contain a single quote.
    return text("SELECT COALESCE(CAST(body AS TEXT),'<null>') FROM catalog WHERE id='" + id + "'");
  }
  std::int64_t revision(const std::string& id) {
    return count("SELECT revision FROM catalog WHERE id='" + id + "'");
  }
  // Every row of every table that the sync writes, as one text.
  std::string dump() {
    // One line for each row, led by a letter for its table. Binary columns are written in hex; a
    // NULL becomes '-', which hex cannot yield, so it differs from an empty value. The lines are
    // sorted, so the order in which rows were written does not matter when two dumps are compared.
    return text(
        "SELECT COALESCE(group_concat(line, '\n'), '') FROM ("
        "SELECT 'p|'||key||'|'||hex(credential_grant)||'|'||hex(identity)||'|'||denied||'|'||"
        "bootstrapped||'|'||COALESCE(hex(preparations),'-')||'|'||projection_generation AS line "
        "FROM profiles UNION ALL "
        "SELECT 'k|'||profile||'|'||kind||'|'||cursor FROM collections UNION ALL "
        "SELECT 'c|'||revision||'|'||kind||'|'||id||'|'||rank||'|'||COALESCE(hex(body),'-') "
        "FROM catalog UNION ALL "
        "SELECT 'h|'||kind||'|'||id||'|'||revision||'|'||cursor||'|'||previous_cursor FROM "
        "history UNION ALL "
        "SELECT 'm|'||kind||'|'||room||'|'||sequence||'|'||id||'|'||hex(body) FROM messages "
        "ORDER BY 1)");
  }
  bool stale(const std::string& key) {
    SessionsGuard sessions(*store_);
    EXPECT_TRUE(sessions.ok());
    // Without the sessions the answer is false, but the EXPECT above has then already failed the
    // test.
    return sessions.ok() && sync_state_for(*sessions, key).stale;
  }

  // Rows that only other parts of the Daemon write.
  void with_connection_sql(const std::string& sql) {
    with_connection(*store_, [&](const Connection& c) { run_sql(c, sql); });
  }

  // Declared before store_ and so destroyed after it: the fixture lets go of its store before the
  // directory is removed.
  std::vector<std::unique_ptr<TempDir>> dirs_;
  std::shared_ptr<ProjectionStore> store_;
};

}  // namespace brackwen::projection::testing
