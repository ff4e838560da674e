// detach and pause wait for the Agent to stop; these meet a real second
// process holding its locks.
#include <future>
#include <thread>

#include "testing/eventually.h"
#include "testing/manual_clock.h"
#include "testing/worker/management_test_support.h"
#include "worker/entry/detach_command.h"
#include "worker/entry/pause_resume.h"
#include "worker/entry/settings_command.h"

namespace brackwen::worker::test {
namespace {

using ::brackwen::testing::eventually;
using std::chrono::milliseconds;

const std::string kPauseA = R"({"action":"pause","options":{"id":"a"}})";
const std::string kResumeA = R"({"action":"resume","options":{"id":"a"}})";

// The helpers open their own state root on each call, so a detach can run on another thread while
// the test works with the same directory.
class StopWaitTest : public ManagedStateTest {
 protected:
  ManageResult<void> detach(int n = 1, StopWaitOptions wait = {}) {
    auto root = open_root();
    return detach_agent(root, kOrigin, connection(n), wait);
  }
  ManageResult<StateJson> manage(const std::string& request, StopWaitOptions wait = {},
                                 const std::string& owner = kOwner) {
    auto root = open_root();
    return pause_resume_agent(root, kOrigin, owner, request, wait);
  }
  // 300 ms is far below the 5000 ms for which the lock holders in the deadline test keep their
  // locks, so the deadline is what ends the wait.
  static StopWaitOptions short_wait() {
    StopWaitOptions wait;
    wait.deadline = milliseconds(300);
    return wait;
  }
};

TEST_F(StopWaitTest, DetachingNothingChangesNothing) {
  write_entries({entry("a", 1)});
  const std::string before = contents("managed-agents.json");
  // Connection 9 has no entry. Detaching it is a success, so a repeated detach does no harm.
  ASSERT_TRUE(detach(9).ok());
  auto root = open_root();
  // Upper case in the host, a default port and a trailing slash are each refused: the origin
  // argument must already be canonical and is not converted.
  for (const char* origin :
       {"https://API.example.com", "https://api.example.com:443", "https://api.example.com/"}) {
    EXPECT_EQ(detach_agent(root, origin, connection(1)).error(), ManageFailure::rejected())
        << origin;
  }
  EXPECT_EQ(contents("managed-agents.json"), before);
  EXPECT_FALSE(fs::exists(root_path_ / "managed-a.retired.json"));
}

// The remaining entries keep their order, and the marker file outlives the removed entry, so that
// the id "b" stays known as retired.
TEST_F(StopWaitTest, DetachRemovesTheEntryAndRetiresItsId) {
  write_entries({entry("a", 1), entry("b", 2), entry("c", 3)});
  ASSERT_TRUE(detach(2).ok());
  const StateJson now = stored();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0]["id"], "a");
  EXPECT_EQ(now[1]["id"], "c");
  EXPECT_EQ(contents("managed-b.retired.json"), "true");
}

TEST_F(StopWaitTest, DetachWaitsForTheWorkerToLetGo) {
  write_entries({entry("a", 1)});
  // The 60 s are only an upper limit; release() below ends the hold.
  LockHolder worker(root_path_, "managed-a.worker-lock.json", false, milliseconds(60000));
  // The detach's clock stands still, so its deadline never cuts the wait
  // short, however slowly this machine runs.
  ManualClock still;
  StopWaitOptions wait;
  wait.clock = &still;
  // Runs on its own thread because detach blocks. `wait` and `still` are used by reference and are
  // declared first, so they outlive the future, whose destructor waits for the call to end.
  auto detached = std::async(std::launch::async, [&] { return detach(1, wait); });
  // Once the entry shows paused the detach is waiting.
  ASSERT_TRUE(eventually([&] { return stored()[0].contains("paused"); }));
  // A wait of zero only asks for the state: the detach must still be running while the lock is
  // held.
  EXPECT_EQ(detached.wait_for(milliseconds(0)), std::future_status::timeout);
  worker.release();
  ASSERT_TRUE(detached.get().ok());
  EXPECT_TRUE(stored().empty());
}

// Either lock holds an Agent back: "a" has its worker lock taken and "b" its turn lock. The pause
// of "a" fails in the same way although the entry is already paused, because it too waits for the
// Agent to stop.
TEST_F(StopWaitTest, AHeldLockPastTheDeadlineLeavesTheEntryPaused) {
  StateJson already = entry("b", 2);
  already["paused"] = true;
  write_entries({entry("a", 1), already});
  LockHolder worker(root_path_, "managed-a.worker-lock.json", false, milliseconds(5000));
  LockHolder turn(root_path_, "managed-b.turn-lock.json", false, milliseconds(5000));
  EXPECT_EQ(detach(1, short_wait()).error(), ManageFailure::unavailable());
  EXPECT_EQ(detach(2, short_wait()).error(), ManageFailure::unavailable());
  EXPECT_EQ(manage(kPauseA, short_wait()).error(), ManageFailure::unavailable());
  const StateJson now = stored();
  EXPECT_EQ(now[0]["paused"], true);
  EXPECT_EQ(now[0]["revision"], 4);  // raised once, by the first detach
  EXPECT_EQ(now[1]["revision"], 3);  // already paused: not raised
  // The id is not retired when the wait fails, so the entry stays in place and the detach can be
  // tried again.
  EXPECT_FALSE(fs::exists(root_path_ / "managed-a.retired.json"));
}

TEST_F(StopWaitTest, ASetDuringTheWaitEndsTheDetachWithChanged) {
  write_entries({entry("a", 1)});
  // The holder outlasts the test and the detach's clock stands still, so
  // only the set can end the wait, however slowly this machine runs.
  LockHolder worker(root_path_, "managed-a.worker-lock.json", false, milliseconds(60000));
  ManualClock still;
  StopWaitOptions wait;
  wait.clock = &still;
  auto detached = std::async(std::launch::async, [&] { return detach(1, wait); });
  // Once the entry shows paused the detach is waiting.
  ASSERT_TRUE(eventually([&] { return stored()[0].contains("paused"); }));
  auto root = open_root();
  const std::string rename =
      R"({"name":"Renamed","introduction":"","newMessages":"topic-policy",)"
      R"("replyPolicy":"automatic","lazyLoading":false,"contextMessages":0})";
  // The set needs the status lock, so its success also shows that the detach does not hold that
  // lock while it waits. The set raises the revision and stores a new name, and the detach must
  // then give up instead of removing an entry that has changed.
  ASSERT_TRUE(set_agent_settings(root, kOrigin, connection(1), rename).ok());
  EXPECT_EQ(detached.get().error(), ManageFailure::changed());
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(StopWaitTest, PauseAndResume) {
  // This entry belongs to another sender, so the owner check can be told apart from a missing id.
  StateJson other_owner = entry("o", 2);
  other_owner["senderId"] = "usr_" + std::string(32, 'f');
  write_entries({entry("a", 1), other_owner});
  const std::string before = contents("managed-agents.json");

  // Resuming an entry that is not paused succeeds with a null value and leaves the file untouched.
  auto resumed = manage(kResumeA);
  ASSERT_TRUE(resumed.ok());
  EXPECT_TRUE(resumed->is_null());
  EXPECT_EQ(contents("managed-agents.json"), before);

  ASSERT_TRUE(manage(kPauseA).ok());
  EXPECT_EQ(stored()[0]["paused"], true);
  EXPECT_EQ(stored()[0]["revision"], 4);
  const std::string paused = contents("managed-agents.json");
  // The second pause finds the entry paused and writes nothing, so the revision stays at 4.
  ASSERT_TRUE(manage(kPauseA).ok());
  EXPECT_EQ(contents("managed-agents.json"), paused);

  // An entry of another owner is reported just like one that does not exist.
  EXPECT_EQ(manage(R"({"action":"pause","options":{"id":"o"}})").error(),
            ManageFailure::connection_not_found());
  ASSERT_TRUE(manage(kResumeA).ok());
  // Resume stores false and does not remove the member. The revision goes up again, from 4 to 5.
  EXPECT_EQ(stored()[0]["paused"], false);
  EXPECT_EQ(stored()[0]["revision"], 5);

  // A retired id is `rejected` here, whereas set_agent_settings answers `unavailable` for it.
  put("managed-a.retired.json", "true");
  EXPECT_EQ(manage(kPauseA).error(), ManageFailure::rejected());
}

TEST_F(StopWaitTest, OriginMustMatchTheStoredOneExactly) {
  StateJson a = entry("a", 1);
  // Here the stored origin is compared as it stands, so the default port hides the entry from
  // kOrigin. set_agent_settings does find such an entry.
  a["apiOrigin"] = "https://api.example.com:443";
  write_entries({a});
  EXPECT_EQ(manage(kPauseA).error(), ManageFailure::connection_not_found());
  auto root = open_root();
  // An origin or owner argument of the wrong form is `rejected`, unlike a well-formed one that
  // matches no entry.
  EXPECT_EQ(pause_resume_agent(root, "https://API.example.com", kOwner, kPauseA).error(),
            ManageFailure::rejected());
  EXPECT_EQ(manage(kPauseA, {}, "usr_ABC").error(), ManageFailure::rejected());
}

TEST_F(StopWaitTest, ResumeIsHeldBackByALegacyJobWithSessions) {
  StateJson a = entry("a", 1);
  a["paused"] = true;
  StateJson b = entry("b", 2);
  b["paused"] = true;
  // "b" has the same job record as "a" but neither baseline nor branch, so the two differ only in
  // what makes the record count.
  b.erase("baseline");
  b.erase("branch");
  write_entries({a, b});
  put("managed-a.job.json", R"({"topic_sessions":{"t":{}}})");
  put("managed-b.job.json", R"({"topic_sessions":{"t":{}}})");
  EXPECT_EQ(manage(kResumeA).error(), ManageFailure::unavailable());
  EXPECT_EQ(stored()[0]["paused"], true);
  // Without a baseline the legacy record is not looked at.
  ASSERT_TRUE(manage(R"({"action":"resume","options":{"id":"b"}})").ok());
  // With a `base` in the record the sessions no longer hold the resume back.
  put("managed-a.job.json", R"({"base":"abc","topic_sessions":{"t":{}}})");
  ASSERT_TRUE(manage(kResumeA).ok());
  EXPECT_EQ(stored()[0]["paused"], false);
}

TEST(ReadManageRequest, Shapes) {
  // 40 characters, the longest id that is accepted; the row that appends one more "b" has 41 and
  // is refused.
  const std::string id40 = "a" + std::string(39, 'b');
  struct Case {
    std::string request;
    bool read;
  };
  // Blank lines before the object are accepted, an array around it is not. Members that have no
  // meaning for a pause, such as name and mode, may be present if they are empty, but a value in
  // them is refused. Unknown members are refused too.
  const Case cases[] = {
      {"\n\n" + kPauseA, true},
      {"[" + kPauseA + "]", false},
      {"", false},
      {R"({"action":"pause","options":{"id":"a","name":""}})", true},
      {R"({"action":"pause","options":{"id":"a","name":"x"}})", false},
      {R"({"action":"pause","options":{"id":"a","workspaceRead":true}})", false},
      {R"({"action":"pause","options":{"id":"a"},"mode":""})", true},
      {R"({"action":"pause","options":{"id":"a"},"mode":"read-only"})", false},
      {R"({"action":"pause","options":{"id":"a"},"reuse":true})", false},
      {R"({"action":"pause","options":{"id":")" + id40 + R"("}})", true},
      {R"({"action":"pause","options":{"id":")" + id40 + R"(b"}})", false},
      {R"({"action":"pause","options":{"id":"1a"}})", false},
      {R"({"action":"pause","options":{"id":"aB"}})", false},
      {R"({"action":"pause","options":{"id":"a"},"extra":1})", false},
      {R"({"action":"add","options":{"id":"a"}})", false},
  };
  for (const auto& c : cases) {
    auto got = read_manage_request(c.request);
    EXPECT_EQ(got.ok(), c.read) << c.request;
    // The error is read only from a result that failed; a bad request that was read by mistake has
    // already been reported by the line above.
    if (!c.read && !got.ok()) {
      EXPECT_EQ(got.error(), ManageFailure::rejected()) << c.request;
    }
  }
}

}  // namespace
}  // namespace brackwen::worker::test
