/*
 * Tests the checks between a fetched page of messages and the cache: reading the message list,
 * bounding a cursor, checking a thread's cursors, cutting a state to the time window and judging a
 * whole page. Small builders make JSON messages, targets and pages, so a table row spells out
 * little more than what it varies. The first three tables compare success alone; the page table
 * also compares the error kind, because a bad cursor from the cache and a bad answer are told
 * apart. The tests share no mutable state and may run in any order.
 */
#include "runtime/projection/history_page.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "runtime/projection/cursor.h"
#include "testing/sync_store_fixture.h"

namespace brackwen::projection {
namespace {

using testing::kConversation;
using testing::kOtherConversation;
using testing::kTopic;
using testing::message_id;
using Json = json::Json;

// The top of the sequence range, for the row in which the last sequence plus one would overflow.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// One message in object form. An `id` of 0 takes the message id from the sequence, so different
// sequences get different ids. A nonzero `id` separates the two, which lets a row repeat a
// sequence under a new id or an id under a new sequence.
Json item(std::int64_t sequence, const std::string& conversation = kConversation,
          const std::string& created_at = "2026-01-02T03:04:05Z", int id = 0) {
  return {{"message_id", message_id(id != 0 ? id : static_cast<int>(sequence))},
          {"conversation_id", conversation},
          {"sequence", sequence},
          {"created_at", created_at}};
}

// Works on its own copy of the values and moves each one out of it, so the const table row passed
// in stays intact.
std::vector<json::JsonValue> items(std::vector<Json> values) {
  std::vector<json::JsonValue> out;
  for (Json& value : values) out.emplace_back(std::move(value));
  return out;
}

// An empty `conversation` leaves the target's conversation unknown, so there is nothing to hold
// the messages against beyond their agreeing with each other.
HistoryTarget room(CatalogKind kind, const std::string& id, const std::string& conversation = "") {
  HistoryTarget target;
  target.kind = kind;
  target.metadata.id = id;
  target.metadata.conversation_id = conversation;
  return target;
}

// A cursor without identifier, the one form the page and thread checks accept.
std::string cur(const std::string& room, std::int64_t n) { return encode_cursor(room, n); }

// A failing row breaks one rule and keeps the others, so a wrong result points at one check. "Not
// ascending" gives sequence 2 twice but under ids 2 and 3, which keeps the duplicate check out of
// it; "id twice" does the reverse, with sequences 1 and 2 under id 1.
TEST(ReadHistoryMessages, AcceptsOnlyOrderedMessagesOfOneConversation) {
  struct Case {
    const char* name;
    std::vector<Json> values;
    // Empty accepts any conversation, as long as all messages of the row share it.
    std::string expected;
    std::int64_t floor;
    bool ok;
  };
  // A valid message with the member erased rather than emptied, so the row covers a missing key.
  Json no_id = item(1);
  no_id.erase("message_id");
  // The floor is exclusive: with 40, sequence 40 is refused and 41 accepted. A creation time
  // inside the first microsecond of year 1 counts as no time, so .0000009 fails although it is not
  // zero, and .000001 is the first to pass. The positional form carries message id, conversation
  // id, sequence and time in that order.
  const Case cases[] = {
      {.name = "two in order",
       .values = {item(1), item(2)},
       .expected = kConversation,
       .floor = 0,
       .ok = true},
      {.name = "positional form",
       .values = {Json::array({message_id(1), kConversation, 1, "2026-01-02T03:04:05Z"})},
       .expected = "",
       .floor = 0,
       .ok = true},
      {.name = "not an object", .values = {Json("x")}, .expected = "", .floor = 0, .ok = false},
      {.name = "member missing", .values = {no_id}, .expected = "", .floor = 0, .ok = false},
      {.name = "other conversation than expected",
       .values = {item(1)},
       .expected = kOtherConversation,
       .floor = 0,
       .ok = false},
      {.name = "two conversations",
       .values = {item(1), item(2, kOtherConversation)},
       .expected = "",
       .floor = 0,
       .ok = false},
      {.name = "not ascending",
       .values = {item(2), item(2, kConversation, "2026-01-02T03:04:05Z", 3)},
       .expected = "",
       .floor = 0,
       .ok = false},
      {.name = "at the floor", .values = {item(40)}, .expected = "", .floor = 40, .ok = false},
      {.name = "above the floor", .values = {item(41)}, .expected = "", .floor = 40, .ok = true},
      {.name = "no time",
       .values = {item(1, kConversation, "0001-01-01T00:00:00Z")},
       .expected = "",
       .floor = 0,
       .ok = false},
      {.name = "within the first microsecond",
       .values = {item(1, kConversation, "0001-01-01T00:00:00.0000009Z")},
       .expected = "",
       .floor = 0,
       .ok = false},
      {.name = "a microsecond later",
       .values = {item(1, kConversation, "0001-01-01T00:00:00.000001Z")},
       .expected = "",
       .floor = 0,
       .ok = true},
      {.name = "id twice",
       .values = {item(1), item(2, kConversation, "2026-01-02T03:04:05Z", 1)},
       .expected = "",
       .floor = 0,
       .ok = false},
      {.name = "bad message id",
       .values = {Json{{"message_id", "msg_1"},
                       {"conversation_id", kConversation},
                       {"sequence", 1},
                       {"created_at", "2026-01-02T03:04:05Z"}}},
       .expected = "",
       .floor = 0,
       .ok = false},
  };
  // The trace adds the row's name to a failure message, and EXPECT lets the rows after a failed
  // one still run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_history_messages(items(c.values), c.expected, c.floor);
    EXPECT_EQ(read.ok(), c.ok);
  }
}

// With low 5 and high 6 the number 6 is the sole one in range, so 5 and 7 test the two edges. Two
// more rows keep the 6 and fail on form alone: one adds an identifier, the other is encoded for a
// different room.
TEST(CheckPageCursor, BoundsAndForm) {
  struct Case {
    std::string cursor;
    std::int64_t low, high;
    bool ok;
  };
  const Case cases[] = {
      {.cursor = "", .low = 5, .high = 6, .ok = true},
      {.cursor = cur(kTopic, 6), .low = 5, .high = 6, .ok = true},
      {.cursor = cur(kTopic, 5), .low = 5, .high = 6, .ok = false},
      {.cursor = cur(kTopic, 7), .low = 5, .high = 6, .ok = false},
      {.cursor = encode_cursor(kTopic, 6, "x"), .low = 5, .high = 6, .ok = false},
      {.cursor = cur(kConversation, 6), .low = 5, .high = 6, .ok = false},
      {.cursor = "not a cursor", .low = 5, .high = 6, .ok = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cursor);
    EXPECT_EQ(check_page_cursor(kTopic, c.cursor, c.low, c.high).ok(), c.ok);
  }
}

TEST(CheckThreadCursors, Table) {
  struct Case {
    const char* name;
    CatalogKind kind;
    std::string room;
    // Filled by position below: conversation id, history revision, last sequence, sync cursor,
    // previous cursor.
    records::Checkpoint record;
    bool ok;
  };
  // The previous cursor may reach one past the last sequence: at 9, a cursor of 10 passes and 11
  // fails. For a conversation the revision is the exclusive floor, so at revision 4 a cursor of 5
  // passes and 4 fails, and a last sequence of 9 under revision 10 is refused altogether. At the
  // largest sequence there is no number one higher, so the ceiling is the sequence itself.
  const Case cases[] = {
      {.name = "topic",
       .kind = CatalogKind::kTopics,
       .room = kTopic,
       .record = {kConversation, 0, 9, cur(kTopic, 9), cur(kTopic, 10)},
       .ok = true},
      {.name = "topic without previous",
       .kind = CatalogKind::kTopics,
       .room = kTopic,
       .record = {kConversation, 3, 9, cur(kTopic, 9), ""},
       .ok = true},
      {.name = "previous too high",
       .kind = CatalogKind::kTopics,
       .room = kTopic,
       .record = {kConversation, 0, 9, cur(kTopic, 9), cur(kTopic, 11)},
       .ok = false},
      {.name = "previous at the floor",
       .kind = CatalogKind::kTopics,
       .room = kTopic,
       .record = {kConversation, 0, 9, cur(kTopic, 9), cur(kTopic, 0)},
       .ok = false},
      {.name = "sync cursor not at the last sequence",
       .kind = CatalogKind::kTopics,
       .room = kTopic,
       .record = {kConversation, 0, 9, cur(kTopic, 8), ""},
       .ok = false},
      {.name = "negative revision",
       .kind = CatalogKind::kTopics,
       .room = kTopic,
       .record = {kConversation, -1, 9, cur(kTopic, 9), ""},
       .ok = false},
      {.name = "room of another kind",
       .kind = CatalogKind::kTopics,
       .room = kConversation,
       .record = {kConversation, 0, 9, cur(kConversation, 9), ""},
       .ok = false},
      {.name = "conversation",
       .kind = CatalogKind::kConversations,
       .room = kConversation,
       .record = {kConversation, 4, 9, cur(kConversation, 9), cur(kConversation, 5)},
       .ok = true},
      {.name = "conversation previous at its floor",
       .kind = CatalogKind::kConversations,
       .room = kConversation,
       .record = {kConversation, 4, 9, cur(kConversation, 9), cur(kConversation, 4)},
       .ok = false},
      {.name = "conversation below its floor",
       .kind = CatalogKind::kConversations,
       .room = kConversation,
       .record = {kConversation, 10, 9, cur(kConversation, 9), ""},
       .ok = false},
      {.name = "conversation of another id",
       .kind = CatalogKind::kConversations,
       .room = kConversation,
       .record = {kOtherConversation, 0, 9, cur(kConversation, 9), ""},
       .ok = false},
      {.name = "largest sequence",
       .kind = CatalogKind::kTopics,
       .room = kTopic,
       .record = {kConversation, 0, kMax, cur(kTopic, kMax), cur(kTopic, kMax)},
       .ok = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_thread_cursors(c.record, c.room, c.kind).ok(), c.ok);
  }
}

// The messages 5, 7 and 9 are dated so that the cutoff, midnight UTC at the start of January 2,
// leaves 5 and 7 outside the window while 9 falls exactly on it.
TEST(NextHistoryCursor, DropsMessagesOutsideTheWindow) {
  const auto cutoff = std::chrono::sys_days(std::chrono::year(2026) / 1 / 2);
  // Builds a new state for each case, because the call under test changes the state it is given.
  auto state_with = [](std::string previous) {
    auto messages = read_history_messages(items({item(5, kConversation, "2026-01-01T00:00:00Z"),
                                                 item(7, kConversation, "2026-01-01T12:00:00Z"),
                                                 item(9, kConversation, "2026-01-02T00:00:00Z")}),
                                          "", 0);
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and this lambda has
    // to return a state.
    EXPECT_TRUE(messages.ok());
    return HistoryState{cur(kTopic, 9), std::move(previous), std::move(messages).value(), 0};
  };
  // The newest dropped message is 7, so the previous cursor rises from 3 to 8. A before page stays
  // below its cursor, so paging back from 8 can still reach 7; left at 3, the cursor would skip 5
  // and 7.
  HistoryState state = state_with(cur(kTopic, 3));
  EXPECT_TRUE(next_history_cursor(state, kTopic, cutoff));
  ASSERT_EQ(state.messages.size(), 1u);
  EXPECT_EQ(state.messages.front().sequence, 9);  // a time equal to the cutoff stays
  EXPECT_EQ(state.previous_cursor, cur(kTopic, 8));

  // A cursor of 9 is already above the dropped 7 and must not be lowered to 8. The result is still
  // true, as it reports dropped messages and not a moved cursor.
  state = state_with(cur(kTopic, 9));
  EXPECT_TRUE(next_history_cursor(state, kTopic, cutoff));
  EXPECT_EQ(state.previous_cursor, cur(kTopic, 9));

  // Two days earlier the cutoff is December 31, before the oldest message. Nothing is dropped, so
  // even an empty previous cursor has to stay empty.
  state = state_with("");
  EXPECT_FALSE(next_history_cursor(state, kTopic, cutoff - std::chrono::hours(48)));
  EXPECT_EQ(state.messages.size(), 3u);
  EXPECT_EQ(state.previous_cursor, "");
}

// Leaves has_more, the next cursor and the cleared-through sequence at their defaults; the page
// table sets those through its own lambdas.
records::HistoryPage page_of(std::vector<Json> values, std::string sync,
                             std::string previous = "") {
  records::HistoryPage page;
  page.items = items(std::move(values));
  page.sync_cursor = std::move(sync);
  page.previous_cursor = std::move(previous);
  return page;
}

TEST(CheckHistoryPage, Table) {
  const HistoryTarget conversation = room(CatalogKind::kConversations, kConversation);
  const HistoryTarget topic = room(CatalogKind::kTopics, kTopic);
  // The filled-in conversation is what lets a page be refused for naming another one; `topic`
  // leaves it open.
  const HistoryTarget known_topic = room(CatalogKind::kTopics, kTopic, kConversation);
  const auto latest = HistoryFetchMode::latest();
  struct Case {
    const char* name;
    HistoryTarget target;
    HistoryFetchMode mode;
    std::uint64_t limit;
    records::HistoryPage page;
    // Empty means the page must pass.
    std::optional<StoreErrorKind> error;
  };
  // The cleared-through sequence acts as an exclusive floor for messages and previous cursor
  // alike: after 40, a message or cursor at 40 is refused and one at 41 is accepted.
  auto cleared = [](records::HistoryPage page, std::int64_t through) {
    page.cleared_through_sequence = through;
    return page;
  };
  // A page that promises more must hold an item and repeat its sync cursor as the next cursor.
  // Ending at 4 it passes with next 4 and fails with next 5. Without items it fails too, since a
  // caller would ask again from the same place and gain nothing.
  auto more = [](records::HistoryPage page, std::string next) {
    page.has_more = true;
    page.next_cursor = std::move(next);
    return page;
  };
  // Shortens the conversation rows; the loop further down reuses the name for the row itself and
  // hides this one.
  const std::string c = kConversation;
  // A page with messages has its sync cursor at the last one, and its previous cursor at most at
  // the first: with message 3, previous 3 is fine and 4 is not. After a sent cursor of 5, a page
  // at 4 has gone backwards and fails. Before a cursor of 5, messages and previous cursor may go
  // up to 4. An undecodable sent cursor is a cache error in cursor mode but an invalid response in
  // before mode.
  const Case cases[] = {
      {.name = "empty latest page",
       .target = topic,
       .mode = latest,
       .limit = 100,
       .page = page_of({}, cur(kTopic, 0)),
       .error = std::nullopt},
      {.name = "latest page",
       .target = known_topic,
       .mode = latest,
       .limit = 100,
       .page = page_of({item(3), item(4)}, cur(kTopic, 4), cur(kTopic, 3)),
       .error = std::nullopt},
      {.name = "more items than asked for",
       .target = topic,
       .mode = latest,
       .limit = 1,
       .page = page_of({item(3), item(4)}, cur(kTopic, 4)),
       .error = StoreErrorKind::kInvalidResponse},
      {.name = "sync cursor not at the last message",
       .target = topic,
       .mode = latest,
       .limit = 100,
       .page = page_of({item(3)}, cur(kTopic, 4)),
       .error = StoreErrorKind::kInvalidResponse},
      {.name = "previous cursor above the first message",
       .target = topic,
       .mode = latest,
       .limit = 100,
       .page = page_of({item(3)}, cur(kTopic, 3), cur(kTopic, 4)),
       .error = StoreErrorKind::kInvalidResponse},
      {.name = "previous cursor with an identifier",
       .target = topic,
       .mode = latest,
       .limit = 100,
       .page = page_of({item(3)}, cur(kTopic, 3), encode_cursor(kTopic, 3, "x")),
       .error = StoreErrorKind::kInvalidResponse},
      {.name = "more without items",
       .target = topic,
       .mode = latest,
       .limit = 100,
       .page = more(page_of({}, cur(kTopic, 4)), cur(kTopic, 4)),
       .error = StoreErrorKind::kInvalidResponse},
      {.name = "more with another next cursor",
       .target = topic,
       .mode = latest,
       .limit = 100,
       .page = more(page_of({item(4)}, cur(kTopic, 4)), cur(kTopic, 5)),
       .error = StoreErrorKind::kInvalidResponse},
      {.name = "more",
       .target = topic,
       .mode = HistoryFetchMode::after(cur(kTopic, 3)),
       .limit = 100,
       .page = more(page_of({item(4)}, cur(kTopic, 4)), cur(kTopic, 4)),
       .error = std::nullopt},
      {.name = "topic of another conversation",
       .target = known_topic,
       .mode = latest,
       .limit = 100,
       .page = page_of({item(3, kOtherConversation)}, cur(kTopic, 3)),
       .error = StoreErrorKind::kInvalidResponse},
      {.name = "cleared through 40: 40 refused",
       .target = conversation,
       .mode = latest,
       .limit = 100,
       .page = cleared(page_of({item(40, c)}, cur(c, 40)), 40),
       .error = StoreErrorKind::kInvalidResponse},
      {.name = "cleared through 40: previous 40 refused",
       .target = conversation,
       .mode = latest,
       .limit = 100,
       .page = cleared(page_of({item(41, c)}, cur(c, 41), cur(c, 40)), 40),
       .error = StoreErrorKind::kInvalidResponse},
      {.name = "cleared through 40: previous 41 accepted",
       .target = conversation,
       .mode = latest,
       .limit = 100,
       .page = cleared(page_of({item(41, c)}, cur(c, 41), cur(c, 41)), 40),
       .error = std::nullopt},
      {.name = "cursor page behind the cursor sent",
       .target = topic,
       .mode = HistoryFetchMode::after(cur(kTopic, 5)),
       .limit = 100,
       .page = page_of({}, cur(kTopic, 4)),
       .error = StoreErrorKind::kInvalidResponse},
      {.name = "cursor from the cache that does not decode",
       .target = topic,
       .mode = HistoryFetchMode::after("bad"),
       .limit = 100,
       .page = page_of({}, cur(kTopic, 4)),
       .error = StoreErrorKind::kCacheError},
      {.name = "before page reaching its cursor",
       .target = topic,
       .mode = HistoryFetchMode::before(cur(kTopic, 5)),
       .limit = 100,
       .page = page_of({item(4), item(5)}, cur(kTopic, 5)),
       .error = StoreErrorKind::kInvalidResponse},
      {.name = "before page",
       .target = topic,
       .mode = HistoryFetchMode::before(cur(kTopic, 5)),
       .limit = 100,
       .page = page_of({item(3), item(4)}, cur(kTopic, 4), cur(kTopic, 3)),
       .error = std::nullopt},
      {.name = "before page previous above its cursor",
       .target = topic,
       .mode = HistoryFetchMode::before(cur(kTopic, 5)),
       .limit = 100,
       .page = page_of({}, cur(kTopic, 4), cur(kTopic, 5)),
       .error = StoreErrorKind::kInvalidResponse},
      {.name = "before page previous just below its cursor",
       .target = topic,
       .mode = HistoryFetchMode::before(cur(kTopic, 5)),
       .limit = 100,
       .page = page_of({}, cur(kTopic, 4), cur(kTopic, 4)),
       .error = std::nullopt},
      {.name = "before cursor that does not decode",
       .target = topic,
       .mode = HistoryFetchMode::before("bad"),
       .limit = 100,
       .page = page_of({}, cur(kTopic, 0)),
       .error = StoreErrorKind::kInvalidResponse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_history_page(c.page, c.target, c.mode, c.limit);
    if (c.error) {
      // Fatal, because the next line reads the error, which a successful result does not have.
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().kind, *c.error);
    } else {
      EXPECT_TRUE(checked.ok());
    }
  }

  // The page's deletion revision has to arrive as the revision of the state. The 7 differs from
  // the message's sequence 3, so mixing up the two would show.
  records::HistoryPage revised = page_of({item(3)}, cur(kTopic, 3));
  revised.message_deletion_revision = 7;
  auto read = check_history_page(revised, topic, latest, 100);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->state.revision, 7);
  EXPECT_FALSE(read->has_more);
}

// Pins the exact text sent to the remote service: a conversation goes by the dm route, a topic by
// its own.
TEST(HistoryRequest, PathAndQuery) {
  EXPECT_EQ(history_path(room(CatalogKind::kTopics, kTopic)), "/v1/topics/" + kTopic + "/messages");
  EXPECT_EQ(history_path(room(CatalogKind::kConversations, kConversation)),
            "/v1/dm/" + kConversation + "/messages");
  EXPECT_EQ(remote_url("http://a", "/p", history_query(HistoryFetchMode::latest(), 7)),
            "http://a/p?limit=7&latest=true");
  // The query is form-encoded: the space turns into a plus, so a literal plus must become %2B to
  // stay distinct. The tilde is escaped as well, while the asterisk is left as it is.
  EXPECT_EQ(remote_url("http://a", "/p", history_query(HistoryFetchMode::before("c d+~*"), 100)),
            "http://a/p?limit=100&before=c+d%2B%7E*");
  // Without pairs, not even the question mark is added.
  EXPECT_EQ(remote_url("http://a", "/p", {}), "http://a/p");
}

}  // namespace
}  // namespace brackwen::projection
