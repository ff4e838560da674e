/*
 * Tests how the starting history is planned from recent threads and how each room's state is then
 * chosen. Threads are built valid and dated relative to one fixed time, and rows alter them to sit
 * on or just past a limit. The merge tests fill the two maps by hand, so they do not depend on the
 * planning. Differing cursor numbers in the sources reveal which one a state came from.
 */
#include "runtime/projection/history_plan.h"

#include <date/date.h>
#include <gtest/gtest.h>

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
using namespace std::chrono_literals;

// A fixed time in place of the real clock, so the rows at the exact second of a limit give the
// same result on every run.
const auto kNow = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 12h;

// Cut to whole seconds, because the format would otherwise print the clock's fraction as well. The
// offsets in use are whole seconds, so nothing is lost.
std::string at(std::chrono::system_clock::duration offset) {
  return date::format("%FT%TZ", std::chrono::floor<std::chrono::seconds>(kNow + offset));
}

std::string plan_cursor(const std::string& room, std::int64_t n) { return encode_cursor(room, n); }

// A thread of `count` messages ending at `last`, all created at `created`.
records::RecentThread thread(const std::string& kind, const std::string& id,
                             const std::string& conversation, int count, int last = 0,
                             const std::string& created = at(-1h)) {
  // Without `last` the sequences run from 1 to `count`. A count of 1 with last 4 gives message 4
  // alone, and a count of 0 with last 5 gives no message but still a sync cursor at 5.
  if (last == 0) last = count;
  records::RecentThread made;
  made.kind = kind;
  made.id = id;
  made.conversation_id = conversation;
  for (int sequence = last - count + 1; sequence <= last; ++sequence) {
    made.items.emplace_back(Json{{"message_id", message_id(sequence)},
                                 {"conversation_id", conversation},
                                 {"sequence", sequence},
                                 {"created_at", created}});
  }
  made.sync_cursor = plan_cursor(id, last);
  return made;
}

// Pads the number to 32 digits. Decimal digits are hex digits too, so the result passes as a topic
// id.
std::string topic_id(int n) {
  std::string digits = std::to_string(n);
  return "topic_" + std::string(32 - digits.size(), '0') + digits;
}

TEST(PlanHistoryFetch, Table) {
  struct Case {
    const char* name;
    std::vector<records::RecentThread> threads;
    bool ok;
  };
  // Alters its own copy of a valid thread, so the row differs from a passing one in that single
  // member.
  auto with = [](records::RecentThread made, auto change) {
    change(made);
    return made;
  };
  // The limits are inclusive: 600 and 400 items make exactly the budget of 1000, and a message may
  // be 60 seconds ahead or 60 seconds beyond the 7 days, while one more item or second fails. The
  // two large threads use different topics, so that the count decides and not a repeated room. An
  // empty thread at sync 5 takes a previous cursor of 6 but not 7.
  const Case cases[] = {
      {"600 and 400 items",
       {thread("topic", topic_id(1), kConversation, 600),
        thread("topic", topic_id(2), kOtherConversation, 400)},
       true},
      {"600 and 401 items",
       {thread("topic", topic_id(1), kConversation, 600),
        thread("topic", topic_id(2), kOtherConversation, 401)},
       false},
      {"a message 60 seconds ahead", {thread("topic", kTopic, kConversation, 1, 1, at(60s))}, true},
      {"a message 61 seconds ahead",
       {thread("topic", kTopic, kConversation, 1, 1, at(61s))},
       false},
      {"a message 7 days and 60 seconds old",
       {thread("topic", kTopic, kConversation, 1, 1, at(-7 * 24h - 60s))},
       true},
      {"a message 7 days and 61 seconds old",
       {thread("topic", kTopic, kConversation, 1, 1, at(-7 * 24h - 61s))},
       false},
      {"the same room twice",
       {thread("topic", kTopic, kConversation, 1), thread("topic", kTopic, kConversation, 1)},
       false},
      {"a dm under another id", {thread("dm", kConversation, kOtherConversation, 1)}, false},
      {"a dm", {thread("dm", kConversation, kConversation, 1)}, true},
      {"another kind", {thread("room", kTopic, kConversation, 1)}, false},
      {"a topic id that is a conversation id",
       {thread("topic", kConversation, kConversation, 1)},
       false},
      {"negative revision",
       {with(thread("topic", kTopic, kConversation, 1), [](auto& t) { t.history_revision = -1; })},
       false},
      {"sync cursor behind the last message",
       {with(thread("topic", kTopic, kConversation, 2),
             [](auto& t) { t.sync_cursor = plan_cursor(kTopic, 1); })},
       false},
      {"previous cursor just above the sync cursor",
       {with(thread("topic", kTopic, kConversation, 0, 5),
             [](auto& t) { t.previous_cursor = plan_cursor(kTopic, 6); })},
       true},
      {"previous cursor beyond it",
       {with(thread("topic", kTopic, kConversation, 0, 5),
             [](auto& t) { t.previous_cursor = plan_cursor(kTopic, 7); })},
       false},
      {"dm messages at its revision",
       {with(thread("dm", kConversation, kConversation, 1, 4),
             [](auto& t) { t.history_revision = 4; })},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_history_fetch(c.threads, kNow);
    EXPECT_EQ(plan.ok(), c.ok);
  }
}

TEST(PlanHistoryFetch, CutsThreadsToTheWindow) {
  records::RecentThread old_and_new = thread("topic", kTopic, kConversation, 2);
  // Makes message 1 older than the window by 30 seconds, which is within the 60 seconds of
  // tolerance: the thread is accepted and the message then cut.
  old_and_new.items[0].get()["created_at"] = at(-7 * 24h - 30s);
  auto plan = plan_history_fetch(std::vector{old_and_new}, kNow);
  ASSERT_TRUE(plan.ok());
  // Both items count, although one of them is dropped.
  EXPECT_EQ(plan->item_count, 2u);
  const PlannedThread& planned = plan->threads.at(kTopic);
  EXPECT_EQ(planned.conversation_id, kConversation);
  ASSERT_EQ(planned.state.messages.size(), 1u);
  EXPECT_EQ(planned.state.messages.front().sequence, 2);
  // The dropped message has sequence 1, so the empty previous cursor becomes 2; the sync cursor
  // does not move.
  EXPECT_EQ(planned.state.previous_cursor, plan_cursor(kTopic, 2));
  EXPECT_EQ(planned.state.sync_cursor, plan_cursor(kTopic, 2));
}

// An absent `last_sequence` means the metadata tells nothing about where the room's messages end.
HistoryTarget target(CatalogKind kind, const std::string& id, std::int64_t revision,
                     std::optional<std::int64_t> last_sequence = std::nullopt,
                     const std::string& conversation = "") {
  HistoryTarget made;
  made.kind = kind;
  made.metadata.id = id;
  made.metadata.conversation_id = conversation;
  made.metadata.last_sequence = last_sequence;
  made.revision = revision;
  return made;
}

TEST(MergeHistoryState, PlannedThreadThenCheckpointThenMetadata) {
  struct Case {
    const char* name;
    HistoryTarget target;
    std::optional<std::int64_t> planned_revision;   // a planned thread of this revision
    std::optional<records::Checkpoint> checkpoint;  // and/or a checkpoint
    std::optional<HistoryState> expected;           // nothing: invalid_response
  };
  const std::string c = kConversation;
  // Revision 5, last sequence 9. The planned thread made in the loop ends at 7, so a resulting
  // sync cursor of 7 or 9 shows which source was used.
  const records::Checkpoint checkpoint{c, 5, 9, plan_cursor(c, 9), plan_cursor(c, 10)};
  // Too low a revision is treated differently by source: a planned thread at 5 for a target at 6
  // is passed over, but a checkpoint at 5 is an error. The metadata rows compare last sequence 50
  // with the revision as floor. At 50 there is nothing above the floor and no previous cursor, at
  // 20 the previous cursor is 51, and at 60 the sync cursor is raised to 60.
  const Case cases[] = {
      {.name = "planned thread",
       .target = target(CatalogKind::kConversations, c, 5),
       .planned_revision = 5,
       .checkpoint = checkpoint,
       .expected = HistoryState{plan_cursor(c, 7), "", {}, 5}},
      {.name = "planned thread of a lower revision gives way to the checkpoint",
       .target = target(CatalogKind::kConversations, c, 6),
       .planned_revision = 5,
       .checkpoint = records::Checkpoint{c, 6, 9, plan_cursor(c, 9), ""},
       .expected = HistoryState{plan_cursor(c, 9), "", {}, 6}},
      {.name = "checkpoint",
       .target = target(CatalogKind::kConversations, c, 5),
       .planned_revision = std::nullopt,
       .checkpoint = checkpoint,
       .expected = HistoryState{plan_cursor(c, 9), plan_cursor(c, 10), {}, 5}},
      {.name = "checkpoint of a lower revision",
       .target = target(CatalogKind::kConversations, c, 6),
       .planned_revision = std::nullopt,
       .checkpoint = checkpoint,
       .expected = std::nullopt},
      {.name = "checkpoint of another conversation",
       .target = target(CatalogKind::kTopics, kTopic, 0, std::nullopt, kOtherConversation),
       .planned_revision = std::nullopt,
       .checkpoint = records::Checkpoint{c, 0, 9, plan_cursor(kTopic, 9), ""},
       .expected = std::nullopt},
      {.name = "last sequence 50 at revision 50",
       .target = target(CatalogKind::kConversations, c, 50, 50),
       .planned_revision = std::nullopt,
       .checkpoint = std::nullopt,
       .expected = HistoryState{plan_cursor(c, 50), "", {}, 50}},
      {.name = "last sequence 50 at revision 20",
       .target = target(CatalogKind::kConversations, c, 20, 50),
       .planned_revision = std::nullopt,
       .checkpoint = std::nullopt,
       .expected = HistoryState{plan_cursor(c, 50), plan_cursor(c, 51), {}, 20}},
      {.name = "revision above the last sequence",
       .target = target(CatalogKind::kConversations, c, 60, 50),
       .planned_revision = std::nullopt,
       .checkpoint = std::nullopt,
       .expected = HistoryState{plan_cursor(c, 60), "", {}, 60}},
      {.name = "nothing known",
       .target = target(CatalogKind::kTopics, kTopic, 3),
       .planned_revision = std::nullopt,
       .checkpoint = std::nullopt,
       .expected = HistoryState{"", "", {}, 3}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    // New maps for each row, since the merge takes entries out of them.
    std::map<std::string, PlannedThread> threads;
    if (each.planned_revision) {
      threads[each.target.metadata.id] =
          PlannedThread{c, HistoryState{plan_cursor(c, 7), "", {}, *each.planned_revision}};
    }
    CheckpointMap checkpoints;
    if (each.checkpoint) checkpoints[each.target.metadata.id] = *each.checkpoint;
    auto merged = merge_history_state(each.target, threads, checkpoints);
    if (!each.expected) {
      // Fatal, as the error is read next; it ends the whole test and not just this row.
      ASSERT_FALSE(merged.ok());
      EXPECT_EQ(merged.error().kind, StoreErrorKind::kInvalidResponse);
      continue;
    }
    ASSERT_TRUE(merged.ok());
    // The write is a pair of the target and its state.
    const HistoryState& state = merged->second;
    EXPECT_EQ(state.sync_cursor, each.expected->sync_cursor);
    EXPECT_EQ(state.previous_cursor, each.expected->previous_cursor);
    EXPECT_EQ(state.revision, each.expected->revision);
    // What was used is gone from the maps.
    EXPECT_FALSE(threads.contains(each.target.metadata.id));
  }
}

TEST(MergeRecentThreads, KeepsTargetOrderAndStopsAtTheFirstError) {
  std::map<std::string, PlannedThread> threads;
  CheckpointMap checkpoints;
  const std::vector<HistoryTarget> targets = {
      target(CatalogKind::kTopics, kTopic, 0, 4),
      target(CatalogKind::kConversations, kConversation, 0)};
  // Both maps are empty here, so the topic starts from its last sequence 4 and the conversation
  // from empty cursors.
  auto merged = merge_recent_threads(targets, threads, checkpoints);
  ASSERT_TRUE(merged.ok());
  ASSERT_EQ(merged->size(), 2u);
  EXPECT_EQ((*merged)[0].first.metadata.id, kTopic);
  EXPECT_EQ((*merged)[1].first.metadata.id, kConversation);

  // The bad checkpoint belongs to the second target. The topic before it still merges, yet the
  // call returns the error and no list.
  checkpoints[kConversation] = records::Checkpoint{kOtherConversation, 0, 1, "", ""};
  EXPECT_FALSE(merge_recent_threads(targets, threads, checkpoints).ok());
}

}  // namespace
}  // namespace brackwen::projection
