/*
 * Exercises write_managed_record against a list of managed entries on disk. One test follows a
 * successful switch to read-only and the calls repeated after it; the other runs a table of
 * refusals, then one call that succeeds. The fixture turns a revision, connection number, id and
 * deadline offset into a full request, so a row states only what sets it apart. Both tests compare
 * the list's text before and after calls that must not write.
 */
#include <limits>

#include "local-ipc/json/timestamp.h"
#include "testing/manual_clock.h"
#include "testing/worker/management_test_support.h"
#include "worker/entry/enroll_command.h"

namespace brackwen::worker::test {
namespace {

using std::chrono::hours;

class AccessTest : public ManagedStateTest {
 protected:
  // The deadline is counted from the same clock the command reads, so an offset of -1 hour is
  // already past without any waiting.
  ManageResult<StateJson> access(std::uint64_t expected, int n = 1, const std::string& id = "a",
                                 hours deadline_in = hours(1)) {
    const std::string options = R"({"id":")" + id + R"(","connectionId":")" + connection(n) +
                                R"(","expectedRevision":)" + std::to_string(expected) + "}";
    const auto deadline = json::Timestamp::from_sys_time(clock_.now_utc() + deadline_in);
    return write_managed_record(root_path_.string(), kOrigin, kOwner, options, deadline, clock_);
  }
  ManualClock clock_{std::chrono::system_clock::now()};
};

TEST_F(AccessTest, SwitchesToReadOnlyOnceAtTheSeenRevision) {
  StateJson a = entry("a", 1);
  a["workspaceRead"] = true;
  a["workspaceFull"] = false;
  write_entries({a});
  auto got = access(3);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->dump(), R"({"id":"a","workspace_access":"read-only"})");
  const StateJson now = stored()[0];
  EXPECT_EQ(now["workspaceRead"], false);
  // The two flags end differently: workspaceRead stays as a stored false, while workspaceFull
  // leaves the entry.
  EXPECT_FALSE(now.contains("workspaceFull"));
  EXPECT_EQ(now["revision"], 4);
  // The first call moved the revision from 3 to 4, so repeating it with 3 is refused even though
  // the access is already read-only.
  EXPECT_EQ(access(3).error(), ManageFailure::changed());
  // Already read-only: the answer, and nothing written.
  const std::string before = contents("managed-agents.json");
  ASSERT_TRUE(access(4).ok());
  EXPECT_EQ(contents("managed-agents.json"), before);
}

TEST_F(AccessTest, FailureRows) {
  StateJson no_revision = entry("b", 2);
  no_revision.erase("revision");
  no_revision["workspaceRead"] = true;
  // An entry of another harness, read-write access or without a device id
  // breaks the entry rules, so the whole file would be refused as unavailable
  // before the access rules are reached.
  write_entries({entry("a", 1), no_revision, entry("r", 6)});
  // The entry stays in the list; the marker alone must make the command treat it as not found.
  put("managed-r.retired.json", "true");
  // Held past the test: a refusal that waited for the turn would wait for
  // a minute, far beyond the bound below, however slow the machine.
  LockHolder turn(root_path_, "managed-a.turn-lock.json", false, std::chrono::seconds(60));
  const std::string before = contents("managed-agents.json");
  struct Case {
    const char* name;
    std::uint64_t expected;
    int n;
    std::string id;
    hours deadline_in;
    ManageFailure want;
  };
  // Rows depend on the order of the command's checks. "deadline passed" gives revision 0, which
  // entry b matches, because a wrong revision would be answered first.
  const Case cases[] = {
      {.name = "turn running",
       .expected = 3,
       .n = 1,
       .id = "a",
       .deadline_in = hours(1),
       .want = ManageFailure::unavailable()},
      {.name = "no revision needs 0",
       .expected = 3,
       .n = 2,
       .id = "b",
       .deadline_in = hours(1),
       .want = ManageFailure::changed()},
      {.name = "deadline passed",
       .expected = 0,
       .n = 2,
       .id = "b",
       .deadline_in = hours(-1),
       .want = ManageFailure::session_changed()},
      {.name = "retired",
       .expected = 3,
       .n = 6,
       .id = "r",
       .deadline_in = hours(1),
       .want = ManageFailure::connection_not_found()},
      {.name = "wrong connection",
       .expected = 3,
       .n = 9,
       .id = "a",
       .deadline_in = hours(1),
       .want = ManageFailure::connection_not_found()},
      {.name = "bad id",
       .expected = 3,
       .n = 1,
       .id = "A",
       .deadline_in = hours(1),
       .want = ManageFailure::rejected()},
  };
  for (const auto& c : cases) {
    // Real time is measured here, since the fixture's clock would not show a call that blocked.
    const auto start = std::chrono::steady_clock::now();
    auto got = access(c.expected, c.n, c.id, c.deadline_in);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
  }
  EXPECT_EQ(contents("managed-agents.json"), before);
  // The entry without a revision counts as 0, so this call matches, withdraws the access the
  // refusals left in place and stores revision 1.
  ASSERT_TRUE(access(0, 2, "b").ok());
  EXPECT_EQ(stored()[1]["revision"], 1);
}

}  // namespace
}  // namespace brackwen::worker::test
