/*
 * Checks the turn journal in memory, on disk and across a killed process. The fixture opens the
 * state root anew for each load or write, so a reloaded journal comes from the file and not from
 * shared objects. The tests cover the start from a legacy job file, the order in which the stages
 * may follow one another, the choice of the session to evict when the map is full, and the stage
 * found on disk after a kill. Refused steps are tried between the accepted ones, so a step that
 * wrongly changed the journal would upset what follows.
 */
#include "worker/registry/turn_journal.h"

#include <nlohmann/json.hpp>

#include "local-ipc/sha256.h"
#include "testing/worker/registry_test_support.h"

namespace brackwen::worker::test {
namespace {

// The letters are hex digits and the lengths fit the checks: 64 for a binding or scope, 40 for a
// commit.
const std::string kBinding(64, 'b');
const std::string kScope(64, 'c');
const std::string kCommit(40, 'f');

json::JsonValue event(std::int64_t sequence) {
  return json::JsonValue(json::Json{{"event_id", "evt_1"}, {"sequence", sequence}});
}

std::string stage_name(const journal::Record& record) {
  if (!record.pending) return "none";
  return std::visit(
      [](const auto& stage) -> std::string {
        using T = std::decay_t<decltype(stage)>;
        // The choice is made at compile time for each stage type, so the last return is the answer
        // for the remaining one, Ack.
        if constexpr (std::is_same_v<T, journal::Started>) return "started";
        if constexpr (std::is_same_v<T, journal::Ready>) return "ready";
        return "ack";
      },
      record.pending->stage);
}

class TurnJournalTest : public StateRootTest {
 protected:
  Journal load() {
    const StateRoot root = open_root();
    auto journal = load_journal(root, "a", kBinding);
    EXPECT_TRUE(journal.ok()) << (journal.ok() ? "" : journal.error().describe());
    return std::move(journal).value();
  }
  // Returns void because ASSERT_TRUE leaves the function with a plain return. A failure therefore
  // ends this helper but not the test that called it.
  void write(const Journal& journal) {
    const StateRoot root = open_root();
    auto written = write_journal(journal, root);
    ASSERT_TRUE(written.ok()) << written.error().describe();
  }
  // Hands back the result unchecked, for the cases where the load is meant to fail.
  IoResult<Journal> try_load(std::string_view binding = kBinding) {
    const StateRoot root = open_root();
    return load_journal(root, "a", binding);
  }
};

TEST_F(TurnJournalTest, FreshAndMigratedJournals) {
  Journal fresh = load();
  EXPECT_EQ(fresh.record.completed, 0);
  EXPECT_EQ(fresh.record.base, "");
  EXPECT_FALSE(fresh.record.pending);
  EXPECT_TRUE(fresh.record.sessions.empty());
  // The directory is still empty: loading without a file gives a usable journal but does not
  // create one.
  EXPECT_TRUE(names().empty());

  // The additional member "other" does not hinder the migration, so a legacy file may hold more
  // than the journal takes over.
  put("managed-a.job.json",
      R"({"base":")" + kCommit + R"(","completed":7,"pending":null,"reply":"","other":1})");
  Journal migrated = load();
  EXPECT_EQ(migrated.record.completed, 7);
  EXPECT_EQ(migrated.record.base, kCommit);
  EXPECT_EQ(migrated.record.binding, kBinding);
  write(migrated);
  EXPECT_EQ(names(), (std::vector<std::string>{"managed-a.job.json", "managed-a.native-job.json"}));
  // The whole text is compared, which fixes the order of the members as well as their values. The
  // legacy file stays in place beside the new one.
  EXPECT_EQ(contents("managed-a.native-job.json"),
            R"({"binding":")" + kBinding + R"(","base":")" + kCommit +
                R"(","completed":7,"pending":null,"sessions":{}})");
  EXPECT_EQ(mode_of(root_path_ / "managed-a.native-job.json"), 0600u);

  // A busy legacy job blocks every load, the journal file notwithstanding.
  for (const char* busy :
       {R"({"write_started":true})", R"({"reply":"draft"})", R"({"pending":{"x":1}})",
        R"({"topic_sync":{"candidates":["a"],"reply":""}})"}) {
    put("managed-a.job.json", busy);
    auto blocked = try_load();
    ASSERT_FALSE(blocked.ok()) << busy;
    EXPECT_EQ(blocked.error().kind, IoKind::kInvalidData);
    EXPECT_EQ(blocked.error().message, "legacy Worker has a pending or unconfirmed turn");
  }
  put("managed-a.job.json", R"({"completed":9})");  // above the journal's 7
  EXPECT_EQ(try_load().error().kind, IoKind::kInvalidData);
  put("managed-a.job.json", "[]");
  EXPECT_EQ(try_load().error().kind, IoKind::kInvalidData);
  // A count given as a string fails in the reader, hence kOther instead of the kInvalidData of the
  // two cases before it.
  put("managed-a.job.json", R"({"completed":"7"})");
  EXPECT_EQ(try_load().error().kind, IoKind::kOther);
  // With the legacy file gone, the failures below can only come from the binding or from the
  // journal file itself.
  fs::remove(root_path_ / "managed-a.job.json");

  // A well-formed binding that differs from the stored one means wrong data, while a malformed one
  // is the caller's error, so the kinds differ.
  EXPECT_EQ(try_load(std::string(64, 'd')).error().kind, IoKind::kInvalidData);
  EXPECT_EQ(try_load("short").error().kind, IoKind::kInvalidInput);
  // The member "completed" appears twice, and the file is refused instead of one of the two values
  // being chosen.
  put("managed-a.native-job.json",
      R"({"binding":")" + kBinding + R"(","base":"","completed":1,"completed":2,"sessions":{}})");
  EXPECT_EQ(try_load().error().kind, IoKind::kInvalidData);
}

TEST_F(TurnJournalTest, StagesOfATurn) {
  Journal j = load();
  // With 4 completed, sequence 4 is refused as a repeat and 5 is the lowest that can begin. The
  // next two attempts use 5, so they fail on the scope and on the event's shape alone.
  j.record.completed = 4;
  EXPECT_FALSE(begin_journal_turn(j, event(4), kScope, std::nullopt).ok());
  EXPECT_FALSE(begin_journal_turn(j, event(5), "short", std::nullopt).ok());
  EXPECT_FALSE(
      begin_journal_turn(j, json::JsonValue(json::Json::array()), kScope, std::nullopt).ok());
  EXPECT_FALSE(record_turn_session(j, "text", "s").ok());
  EXPECT_FALSE(complete_journal_turn(j).ok());
  const journal::ModelSession model{std::string(64, '1'), std::string(64, '2')};
  ASSERT_TRUE(begin_journal_turn(j, event(5), kScope, model).ok());
  EXPECT_EQ(stage_name(j.record), "started");
  // The number 6 would be high enough, so this refusal comes from the turn already pending.
  EXPECT_FALSE(begin_journal_turn(j, event(6), kScope, model).ok());
  EXPECT_FALSE(complete_journal_turn(j).ok());

  struct Reply {
    std::string text;
    std::optional<std::string> session;
    std::string stored_text;
    std::optional<std::string> stored_session;
  };
  const std::string exact(9500, 'x');
  // 9499 characters and the ellipsis make 9500, the same length as the longest reply that is
  // stored whole.
  const std::string cut = std::string(9499, 'y') + "\u2026";
  // The reply ending in an accented letter has 9501 characters in 9502 bytes and shows that the
  // cut counts characters. In the last three cases the reply is short and only the session id is
  // unacceptable, so the text is stored and the session is dropped.
  const std::vector<Reply> replies = {
      {.text = exact, .session = "s-1", .stored_text = exact, .stored_session = "s-1"},
      {.text = std::string(9501, 'y'),
       .session = "s-1",
       .stored_text = cut,
       .stored_session = std::nullopt},
      {.text = std::string(9500, 'z') + "\u00e9",
       .session = "s-1",
       .stored_text = std::string(9499, 'z') + "\u2026",
       .stored_session = std::nullopt},
      {.text = "hi",
       .session = "00000000-0000-0000-0000-000000000000",
       .stored_text = "hi",
       .stored_session = std::nullopt},
      {.text = "hi",
       .session = std::string(129, 's'),
       .stored_text = "hi",
       .stored_session = std::nullopt},
      {.text = "hi", .session = "-lead", .stored_text = "hi", .stored_session = std::nullopt},
  };
  for (const Reply& r : replies) {
    // A reply can be recorded only once per turn, so each case works on its own copy of the
    // started journal.
    Journal copy = j;
    ASSERT_TRUE(record_turn_session(copy, r.text, r.session).ok());
    const auto& ready = std::get<journal::Ready>(copy.record.pending->stage);
    EXPECT_EQ(ready.text, r.stored_text);
    EXPECT_EQ(ready.session, r.stored_session) << r.session.value_or("");
  }
  // The length is given for the second text because a plain literal would end at its NUL. The
  // three texts are blank, contain a NUL and are not UTF-8; none of them moves the turn on.
  for (const std::string& bad :
       {std::string(" \n\t"), std::string("a\0b", 3), std::string("\xff")}) {
    Journal copy = j;
    EXPECT_FALSE(record_turn_session(copy, bad, std::nullopt).ok());
    EXPECT_EQ(stage_name(copy.record), "started");
  }

  ASSERT_TRUE(record_turn_session(j, "reply", "s-1").ok());
  EXPECT_FALSE(record_turn_session(j, "again", "s-2").ok());
  ASSERT_TRUE(advance_journal_stage(j, true).ok());
  EXPECT_EQ(std::get<journal::Ack>(j.record.pending->stage).session, "s-1");
  ASSERT_TRUE(complete_journal_turn(j).ok());
  EXPECT_FALSE(j.record.pending);
  EXPECT_EQ(j.record.completed, 5);
  EXPECT_EQ(find_resumable_session(j, kScope, model), "s-1");
  // The scope is right but the model session is not, so nothing can be resumed.
  EXPECT_EQ(find_resumable_session(j, kScope, std::nullopt), std::nullopt);
  EXPECT_EQ(find_resumable_session(j, std::string(64, 'e'), model), std::nullopt);
  // The number 3 has no effect, since a model session for this provider is already stored with the
  // scope.
  EXPECT_EQ(model_session_for_scope(j, kScope, model.provider, 3), model);

  // A turn that ends early drops the scope's session.
  ASSERT_TRUE(begin_journal_turn(j, event(6), kScope, std::nullopt).ok());
  // Goes from started straight to acknowledged, with no reply recorded.
  ASSERT_TRUE(advance_journal_stage(j, false).ok());
  EXPECT_EQ(std::get<journal::Ack>(j.record.pending->stage).session, std::nullopt);
  // The session is already gone although the turn is not yet complete, so completion only has to
  // close the turn.
  EXPECT_EQ(find_resumable_session(j, kScope, model), std::nullopt);
  ASSERT_TRUE(complete_journal_turn(j).ok());
  EXPECT_TRUE(j.record.sessions.empty());

  const std::string provider(64, '9');
  // The NUL bytes are built as strings of length one, because a literal "\0" would add nothing.
  // The negative number enters the seed with its sign.
  const std::string seed = kScope + std::string(1, '\0') + provider + std::string(1, '\0') + "-12";
  EXPECT_EQ(model_session_for_scope(j, kScope, provider, -12),
            (journal::ModelSession{provider, ipc::sha256_hex(seed)}));
}

TEST_F(TurnJournalTest, SessionsAreEvictedLeastRecentlyConfirmedFirst) {
  Journal j = load();
  j.record.completed = 1000;
  // Pads the number with "a" to 64 hex digits, so the scopes pass the digest check. scope(0) and
  // scope(1) differ only in their last digit, which puts scope(0) first by name.
  auto scope = [](int i) {
    std::string s = std::to_string(i);
    return std::string(64 - s.size(), 'a') + s;
  };
  // 128 entries fill the map. Numbers 0 and 1 are confirmed at 3 and the rest at 12 to 137, so the
  // tie is between those two alone.
  for (int i = 0; i < 128; ++i) {
    // Two share the smallest confirmation; the first by name goes.
    j.record.sessions[scope(i)] = {"s" + std::to_string(i), i < 2 ? 3 : 10 + i, std::nullopt};
  }
  // Runs a whole turn in the required order and keeps its session, so the eviction is reached by
  // the ordinary path.
  const auto finish = [&](const std::string& turn_scope, std::int64_t sequence) {
    ASSERT_TRUE(begin_journal_turn(j, event(sequence), turn_scope, std::nullopt).ok());
    ASSERT_TRUE(record_turn_session(j, "reply", "new").ok());
    ASSERT_TRUE(advance_journal_stage(j, true).ok());
    ASSERT_TRUE(complete_journal_turn(j).ok());
  };
  finish(scope(5), 1001);  // an existing scope: replaced, nothing evicted
  EXPECT_EQ(j.record.sessions.size(), 128u);
  EXPECT_EQ(j.record.sessions[scope(5)].confirmed, 1001);
  // This scope is new and the map is full, so one entry must go. The size stays at 128, scope(0)
  // is missing and its equal scope(1) remains.
  finish(std::string(64, 'f'), 1002);
  EXPECT_EQ(j.record.sessions.size(), 128u);
  EXPECT_FALSE(j.record.sessions.contains(scope(0)));
  EXPECT_TRUE(j.record.sessions.contains(scope(1)));
  // A journal with a full map also survives the way through the file unchanged.
  write(j);
  EXPECT_EQ(load().record, j.record);
}

TEST_F(TurnJournalTest, AJournalKilledAfterAnyStageShowsThatStage) {
  // Entry k is the stage expected on disk when the child dies right after its write number k,
  // counting from zero. The last is "none", because completion clears the pending turn.
  const std::vector<std::string> stages = {"started", "ready", "ack", "none"};
  for (std::size_t k = 0; k < stages.size(); ++k) {
    // Each round starts without a journal, so sequence 1 is acceptable again. In the first round
    // there is nothing to remove, which is no error.
    fs::remove(root_path_ / "managed-a.native-job.json");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto root = open_state_dir_verified(root_path_.string());
      auto j = load_journal(*root, "a", kBinding);
      if (!j) ::_exit(2);
      // The argument is evaluated before the call, so the journal has already changed when the
      // step writes it. SIGKILL cannot be caught, so nothing is tidied up or written after that
      // point.
      const auto step = [&](IoResult<void> changed, std::size_t index) {
        if (!changed || !write_journal(*j, *root)) ::_exit(3);
        if (index == k) ::raise(SIGKILL);
      };
      step(begin_journal_turn(*j, event(1), kScope, std::nullopt), 0);
      step(record_turn_session(*j, "reply", "s-1"), 1);
      step(advance_journal_stage(*j, true), 2);
      step(complete_journal_turn(*j), 3);
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child must have died by the signal. Exit codes 2 for a failed load, 3 for a failed step
    // and 4 for reaching the end all fail here.
    ASSERT_TRUE(WIFSIGNALED(status)) << k;
    const Journal reloaded = load();
    EXPECT_EQ(stage_name(reloaded.record), stages[k]);
    // The count rises only with completion, so a turn that was merely acknowledged still reads as
    // pending with 0 completed.
    EXPECT_EQ(reloaded.record.completed, k == 3 ? 1 : 0);
    EXPECT_EQ(names(), std::vector<std::string>{"managed-a.native-job.json"});
  }
}

}  // namespace
}  // namespace brackwen::worker::test
