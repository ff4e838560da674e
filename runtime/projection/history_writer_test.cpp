/*
 * Exercises the history writer through the store's sync calls rather than directly, so the
 * rollback around it is tested as well. The tests write small pages, then read the tables back as
 * short strings or compare a dump of the store taken before and after. Accepted pages show how
 * revisions and sequences merge; refused ones must leave the dump unchanged and, where checked,
 * the profile still usable.
 */
#include "runtime/projection/history_writer.h"

#include <gtest/gtest.h>

#include "runtime/projection/cursor.h"
#include "testing/sync_store_fixture.h"

namespace brackwen::projection {
namespace {

using testing::json;
using testing::kConversation;
using testing::kOtherConversation;
using testing::kTopic;
using testing::message_id;

// Supplies the pass context and two readers that boil a room's rows down to one comparable string.
// Both select by room id alone, so they expect that id under a single profile and kind.
class HistoryWriterTest : public testing::SyncStoreTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first, since the pass is created on top of it.
    SyncStoreTest::SetUp();
    context_ = human_pass();
  }
  std::string history(const std::string& room) {
    return text("SELECT revision||'|'||cursor||'|'||previous_cursor FROM history WHERE id='" +
                room + "'");
  }
  // "sequence:id" of the room's messages in order.
  std::string messages(const std::string& room) {
    // Message 7 at sequence 1 reads as "1:07", from the last two characters of its id. The
    // concatenation is null for a room without messages, which the coalesce turns into an empty
    // string.
    return text(
        "SELECT COALESCE(group_concat(sequence||':'||substr(id,-2),','),'') FROM (SELECT * FROM "
        "messages WHERE room='" +
        room + "' ORDER BY sequence)");
  }
  // A Topic whose conversation is known, so the writer skips its comparison with the newest cached
  // message.
  HistoryTarget topic_target() { return target(CatalogKind::kTopics, kTopic, kConversation); }

  SyncContext context_;
};

TEST_F(HistoryWriterTest, WritesTheRowAndItsMessages) {
  auto written = sync_write_history_page(
      context_, topic_target(),
      state(0, {message(1, kConversation), message(2, kConversation)}, "sync2", "prev1"));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(history(kTopic), "0|sync2|prev1");
  EXPECT_EQ(messages(kTopic), "1:01,2:02");
  // The item as compact JSON with sorted members.
  EXPECT_EQ(text("SELECT CAST(body AS TEXT) FROM messages WHERE sequence=1"),
            R"({"conversation_id":")" + kConversation + R"(","message_id":")" + message_id(1) +
                R"(","sequence":1})");
  // The stored type matters to readers: the queries here cast the body to text before using JSON
  // functions on it.
  EXPECT_EQ(text("SELECT typeof(body) FROM messages WHERE sequence=1"), "blob");
}

// Both pages carry revision 4, so they overlap instead of replacing each other: 1 and 2, then 2
// and 3, leave 1, 2 and 3. The cursors are not merged, and the empty previous cursor of the second
// page overwrites "p".
TEST_F(HistoryWriterTest, TheSameRevisionAddsAndReplacesByPosition) {
  ASSERT_TRUE(sync_write_history_page(
                  context_, topic_target(),
                  state(4, {message(1, kConversation), message(2, kConversation)}, "a", "p"))
                  .ok());
  // Same sequence and id as the cached message, with only the body changed.
  HistoryMessage replaced = message(2, kConversation);
  replaced.item.get()["text"] = "edited";
  ASSERT_TRUE(sync_write_history_page(context_, topic_target(),
                                      state(4, {replaced, message(3, kConversation)}, "b", ""))
                  .ok());
  EXPECT_EQ(history(kTopic), "4|b|");
  EXPECT_EQ(messages(kTopic), "1:01,2:02,3:03");
  EXPECT_EQ(text("SELECT json_extract(CAST(body AS TEXT),'$.text') FROM messages WHERE "
                 "sequence=2"),
            "edited");
}

// Messages 1 and 2 go although the second page holds only 5, because the revision moved from 2 to
// 3.
TEST_F(HistoryWriterTest, AnotherRevisionReplacesEveryMessage) {
  ASSERT_TRUE(
      sync_write_history_page(context_, topic_target(),
                              state(2, {message(1, kConversation), message(2, kConversation)}, "a"))
          .ok());
  ASSERT_TRUE(
      sync_write_history_page(context_, topic_target(), state(3, {message(5, kConversation)}, "c"))
          .ok());
  EXPECT_EQ(history(kTopic), "3|c|");
  EXPECT_EQ(messages(kTopic), "5:05");
}

TEST_F(HistoryWriterTest, RefusesMessagesThatBreakTheRoomsOrder) {
  const HistoryTarget conversation = target(CatalogKind::kConversations, kConversation);
  struct Case {
    const char* name;
    HistoryTarget target;
    HistoryState state;
  };
  // Each case breaks a single rule. Where a sequence repeats, the third argument gives the second
  // message another id, so the order check has to catch it and not the check for repeated ids.
  const Case cases[] = {
      {"two conversations", topic_target(),
       state(0, {message(1, kConversation), message(2, kOtherConversation)})},
      {"sequence not ascending", topic_target(),
       state(0, {message(2, kConversation), message(2, kConversation, 3)})},
      {"sequence going back", topic_target(),
       state(0, {message(3, kConversation), message(2, kConversation)})},
      {"topic message at sequence 0", topic_target(), state(0, {message(0, kConversation, 9)})},
      {"id twice", topic_target(),
       state(0, {message(1, kConversation, 7), message(2, kConversation, 7)})},
      {"at a conversation's cleared sequence", conversation,
       state(40, {message(40, kConversation)})},
  };
  // The cached message gives the dump something to lose if a refused page were to delete or
  // overwrite rows.
  ASSERT_TRUE(
      sync_write_history_page(context_, topic_target(), state(0, {message(1, kConversation)}))
          .ok());
  const std::string before = dump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = sync_write_history_page(context_, c.target, c.state);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().kind, StoreErrorKind::kInvalidResponse);
    // The conversation case matters most here: its entry is written before the messages are
    // checked, so an equal dump shows that this write was rolled back.
    EXPECT_EQ(dump(), before);
  }
  // Refused data does not put the pass in doubt.
  EXPECT_FALSE(stale(context_.principal.profile_key));
  // Sequence 41 is the first one above the cleared 40, so the same room and revision that were
  // just refused are now accepted.
  EXPECT_TRUE(
      sync_write_history_page(context_, conversation, state(40, {message(41, kConversation)}))
          .ok());
}

TEST_F(HistoryWriterTest, ATopicWithoutKnownConversationMustStayInItsCachedOne) {
  // With no conversation in the target, the first page is accepted as it is and its message
  // becomes the reference for later pages.
  const HistoryTarget unknown = target(CatalogKind::kTopics, kTopic);
  ASSERT_TRUE(
      sync_write_history_page(context_, unknown, state(0, {message(1, kConversation)})).ok());
  // The sequence and the id are fine; only the conversation differs from that of the cached
  // message 1.
  auto written =
      sync_write_history_page(context_, unknown, state(0, {message(2, kOtherConversation)}));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind, StoreErrorKind::kInvalidResponse);
  EXPECT_TRUE(
      sync_write_history_page(context_, unknown, state(0, {message(2, kConversation)})).ok());
  // A known conversation is the caller's to check.
  EXPECT_TRUE(sync_write_history_page(context_,
                                      target(CatalogKind::kTopics, kTopic, kOtherConversation),
                                      state(0, {message(3, kOtherConversation)}))
                  .ok());
}

// Id 7 is cached at sequence 1 and comes back at 3 in the same revision. The whole page is
// refused, including message 8 at sequence 2, which is valid by itself.
TEST_F(HistoryWriterTest, AMessageIdCachedUnderAnotherSequenceFailsOnlyThatRoom) {
  ASSERT_TRUE(sync_write_history_page(context_, topic_target(),
                                      state(0, {message(1, kConversation, 7)}, "a"))
                  .ok());
  const std::string before = dump();
  // The remote page contradicts the cache; the room is refused before any
  // statement runs, and the profile stays usable.
  auto written = sync_write_history_page(
      context_, topic_target(),
      state(0, {message(2, kConversation, 8), message(3, kConversation, 7)}, "b"));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind, StoreErrorKind::kInvalidResponse);
  EXPECT_EQ(dump(), before);
  EXPECT_FALSE(stale(context_.principal.profile_key));
  // A read that still succeeds shows that the refusal did not lock the profile out of the store.
  EXPECT_TRUE(sync_read_collection_cursor(context_, CatalogKind::kTopics).ok());
  // The same id at its own sequence, or under a new revision (which drops
  // the cached messages), is no conflict.
  EXPECT_TRUE(sync_write_history_page(context_, topic_target(),
                                      state(0, {message(1, kConversation, 7)}, "c"))
                  .ok());
  // Id 7 moves from sequence 1 to 2, which is allowed because revision 1 drops the copy cached
  // under revision 0.
  EXPECT_TRUE(sync_write_history_page(context_, topic_target(),
                                      state(1, {message(2, kConversation, 7)}, "d"))
                  .ok());
}

// Recording revision 2 clears both cursors and the messages of revision 1. The row that remains,
// with an empty cursor, is what the room sync later takes for a reset room.
TEST_F(HistoryWriterTest, AnEmptyResultRecordsOnlyTheRevision) {
  ASSERT_TRUE(sync_write_history_page(context_, topic_target(),
                                      state(1, {message(1, kConversation)}, "a", "p"))
                  .ok());
  ASSERT_TRUE(sync_write_history_result(context_, topic_target(), 2).ok());
  EXPECT_EQ(history(kTopic), "2||");
  EXPECT_EQ(messages(kTopic), "");
}

TEST_F(HistoryWriterTest, TheBootstrapWritesEveryRoomAndItsTimeTogether) {
  // The extra 1,500 nanoseconds show how the time is stored: in whole microseconds, rounded down,
  // so the expected value ends in 1.
  const auto requested =
      std::chrono::sys_days(std::chrono::year(2026) / 1 / 3) + std::chrono::nanoseconds(1'500);

  // A bootstrap without any rooms still records its time, which marks the profile as bootstrapped.
  auto none = sync_apply_recent(context_, {}, requested);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(count("SELECT bootstrapped FROM profiles"), 1767398400000001);

  const std::vector<HistoryWrite> threads = {
      {topic_target(), state(0, {message(1, kConversation), message(2, kConversation)})},
      {target(CatalogKind::kConversations, kOtherConversation),
       state(0, {message(1, kOtherConversation, 11)})},
  };
  // The count covers both rooms: two Topic messages and one of the conversation make 3. A second
  // bootstrap also moves the recorded time on by its one second.
  auto written = sync_apply_recent(context_, threads, requested + std::chrono::seconds(1));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, 3u);
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 3);
  EXPECT_EQ(count("SELECT bootstrapped FROM profiles"), 1767398401000001);

  // A bad room takes the rooms before it and the time back with it.
  const std::string before = dump();
  // The first room is valid and gets written. The second is a Topic without a known conversation
  // whose cached messages belong to a different one than its page, so it is refused.
  const std::vector<HistoryWrite> bad = {
      {target(CatalogKind::kConversations, kConversation),
       state(0, {message(4, kConversation, 20)})},
      {target(CatalogKind::kTopics, kTopic), state(0, {message(9, kOtherConversation, 21)})},
  };
  auto failed = sync_apply_recent(context_, bad, requested + std::chrono::seconds(2));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, StoreErrorKind::kInvalidResponse);
  // An equal dump covers the first room's message as well as the bootstrap time, which would
  // otherwise have moved on by another second.
  EXPECT_EQ(dump(), before);
}

}  // namespace
}  // namespace brackwen::projection
