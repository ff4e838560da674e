/*
 * Tests set_agent_settings against a real state directory, together with two helpers it rests on:
 * json_equal, and the sweep of temporary files done by take_status_lock. Tests write entries, send
 * a JSON request through set() and compare the stored file afterwards. Refused and no-op updates
 * are held to leaving the file byte for byte the same, while a real change must raise the revision
 * and keep members the program does not know.
 */
#include "worker/entry/settings_command.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <limits>

#include "testing/manual_clock.h"
#include "testing/worker/management_test_support.h"
#include "worker/entry/managed_list.h"
#include "worker/turn/json_equal.h"

namespace brackwen::worker::test {
namespace {

// The closing brace is left off so that update() can append further members before it. The values
// equal the settings that entry("a", 1) has.
const std::string kUpdate = R"({"name":"Agent a","introduction":"","newMessages":"topic-policy",)"
                            R"("replyPolicy":"automatic","lazyLoading":false,"contextMessages":0)";

std::string update(const std::string& extra = "") { return kUpdate + extra + "}"; }

class SetTest : public ManagedStateTest {
 protected:
  // The state root is opened anew for each call, so nothing is carried over from one set to the
  // next except the files.
  ManageResult<StateJson> set(const std::string& request, const std::string& origin = kOrigin,
                              int n = 1) {
    auto root = open_root();
    return set_agent_settings(root, origin, connection(n), request);
  }
};

TEST(JsonEqual, NumbersOnlyEqualWithinTheirKind) {
  using J = StateJson;
  // A signed and an unsigned integer of the same value are equal, but an integer never equals a
  // float, not even 0 and 0.0.
  EXPECT_TRUE(json_equal(J::parse("0"), J(std::uint64_t{0})));
  EXPECT_TRUE(json_equal(J::parse("-0"), J::parse("0")));
  EXPECT_FALSE(json_equal(J::parse("0"), J::parse("0.0")));
  EXPECT_TRUE(json_equal(J::parse("1.5"), J::parse("1.5")));
  // The order of object members does not count; the order of array elements does, as the [1,2] row
  // shows.
  EXPECT_TRUE(json_equal(J::parse(R"({"a":1,"b":[true]})"), J::parse(R"({"b":[true],"a":1})")));
  EXPECT_FALSE(json_equal(J::parse(R"({"a":1})"), J::parse(R"({"a":1.0})")));
  EXPECT_FALSE(json_equal(J::parse(R"([1,2])"), J::parse(R"([2,1])")));
  // Converted to uint64, -1 becomes 2^64 - 1, exactly the maximum. A comparison by plain cast
  // would call these two equal.
  EXPECT_FALSE(json_equal(J::parse("-1"), J(std::numeric_limits<std::uint64_t>::max())));
}

// One row for each way to be refused. Connection 1 has an ordinary entry, 2 a retired one and 3
// one whose revision cannot be raised; 9 has none.
TEST_F(SetTest, FailureRows) {
  StateJson retired = entry("r", 2);
  StateJson at_max = entry("m", 3);
  at_max["revision"] = std::numeric_limits<std::uint64_t>::max();
  write_entries({entry("a", 1), retired, at_max});
  put("managed-r.retired.json", "true");
  const std::string before = contents("managed-agents.json");
  struct Case {
    const char* name;
    std::string request;
    int connection;
    ManageFailure want;
  };
  // Differs from the stored settings on purpose: an equal update returns before the revision is
  // raised and would never meet the maximum.
  const std::string rename =
      R"({"name":"New","introduction":"","newMessages":"topic-policy",)"
      R"("replyPolicy":"automatic","lazyLoading":false,"contextMessages":0})";
  // The oversized request is padded with spaces to 16385 bytes. Trailing spaces are valid JSON, so
  // only its size can get it refused. In the last row the update equals the stored settings and
  // only `expected` differs, in lazyLoading, which shows that the conflict is looked for first.
  const Case cases[] = {
      {.name = "over the cap",
       .request = update() + std::string(16385 - update().size(), ' '),
       .connection = 1,
       .want = ManageFailure::rejected()},
      {.name = "extra member",
       .request = update(R"(,"extra":1)"),
       .connection = 1,
       .want = ManageFailure::rejected()},
      {.name = "member in other case",
       .request =
           R"({"Name":"x","introduction":"","newMessages":"topic-policy","replyPolicy":"automatic",)"
           R"("lazyLoading":false,"contextMessages":0})",
       .connection = 1,
       .want = ManageFailure::rejected()},
      {.name = "expected lacks a member",
       .request =
           update(R"(,"expected":{"name":"Agent a","introduction":"","newMessages":"topic-policy",)"
                  R"("replyPolicy":"automatic","contextMessages":0})"),
       .connection = 1,
       .want = ManageFailure::rejected()},
      {.name = "blank name",
       .request =
           R"({"name":"  ","introduction":"","newMessages":"topic-policy","replyPolicy":"automatic",)"
           R"("lazyLoading":false,"contextMessages":0})",
       .connection = 1,
       .want = ManageFailure::rejected()},
      {.name = "jcode with history",
       .request = R"({"name":"Agent a","introduction":"","newMessages":"topic-policy",)"
                  R"("replyPolicy":"automatic","lazyLoading":false,"contextMessages":1})",
       .connection = 1,
       .want = ManageFailure::rejected()},
      {.name = "no entry",
       .request = rename,
       .connection = 9,
       .want = ManageFailure::connection_not_found()},
      {.name = "retired", .request = rename, .connection = 2, .want = ManageFailure::unavailable()},
      {.name = "revision at its maximum",
       .request = rename,
       .connection = 3,
       .want = ManageFailure::unavailable()},
      {.name = "expected out of date",
       .request =
           update(R"(,"expected":{"name":"Agent a","introduction":"","newMessages":"topic-policy",)"
                  R"("replyPolicy":"automatic","lazyLoading":true,"contextMessages":0})"),
       .connection = 1,
       .want = ManageFailure::changed()},
  };
  for (const auto& c : cases) {
    auto got = set(c.request, kOrigin, c.connection);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
  }
  EXPECT_EQ(contents("managed-agents.json"), before);
}

TEST_F(SetTest, AnUpdateEqualToTheStoredSettingsWritesNothing) {
  write_entries({entry("a", 1)});
  const std::string before = contents("managed-agents.json");
  // The name in `expected` has a leading space and an escaped newline at its end, yet it still
  // counts as the stored "Agent a": surrounding blanks do not make a conflict.
  const std::string expected =
      R"(,"expected":{"name":" Agent a\n","introduction":"","newMessages":"topic-policy",)"
      R"("replyPolicy":"automatic","lazyLoading":false,"contextMessages":0})";
  for (const std::string& request : {update(), update(expected)}) {
    auto got = set(request);
    ASSERT_TRUE(got.ok()) << request;
    EXPECT_EQ(got->dump(),
              R"({"contextMessages":0,"introduction":"","lazyLoading":false,"name":"Agent a",)"
              R"("newMessages":"topic-policy","replyPolicy":"automatic"})");
  }
  EXPECT_EQ(contents("managed-agents.json"), before);
}

TEST_F(SetTest, TheStatusLockHolderSweepsWhatKilledWritersLeft) {
  write_entries({entry("a", 1)});
  const std::string old_name = ".worker-" + std::string(32, 'a') + ".tmp";
  const std::string fresh_name = ".worker-" + std::string(32, 'b') + ".tmp";
  const fs::path old_file = put(old_name, "{");
  put(fresh_name, "{");
  // The two elements are the access and the modification time, both set 7200 seconds back.
  const struct timespec two_hours_ago[2] = {{::time(nullptr) - 7200, 0},
                                            {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old_file.c_str(), two_hours_ago, 0), 0);
  // This update changes nothing and writes nothing, so the sweep can only come from taking the
  // status lock.
  ASSERT_TRUE(set(update()).ok());
  const auto left = names();
  EXPECT_EQ(std::count(left.begin(), left.end(), old_name), 0);
  // A recent temporary file may belong to a writer still at work, so it has to stay.
  EXPECT_EQ(std::count(left.begin(), left.end(), fresh_name), 1);

  // The age is measured on the lock taker's clock: two hours on, the fresh
  // file is stale too.
  ManualClock later(std::chrono::system_clock::now() + std::chrono::hours(2));
  auto root = open_root();
  // Takes the lock directly, without a set, and with the later clock passed in. The file's own
  // times are untouched; only the clock makes it old.
  ASSERT_TRUE(take_status_lock(root, kLockNoWait, later).ok());
  const auto after = names();
  EXPECT_EQ(std::count(after.begin(), after.end(), fresh_name), 0);
}

TEST_F(SetTest, AChangeRaisesTheRevisionAndKeepsUnknownMembers) {
  StateJson a = entry("a", 1);
  // Upper case and the default port in the stored origin do not keep the entry from being found
  // with kOrigin.
  a["apiOrigin"] = "https://API.example.com:443";
  a["futureMember"] = {{"kept", 1.5}};
  StateJson b = entry("b", 2);
  // An entry without a revision counts as 0, so its first change stores 1.
  b.erase("revision");
  write_entries({a, b});
  const std::string request =
      R"({"name":"  Renamed ","introduction":"Hello there","newMessages":"direct-only",)"
      R"("replyPolicy":"disabled","lazyLoading":true,"contextMessages":0})";
  auto got = set(request);
  ASSERT_TRUE(got.ok());
  auto second = set(request, kOrigin, 2);
  ASSERT_TRUE(second.ok());
  const StateJson now = stored();
  // One raise from the 3 that entry() stores.
  EXPECT_EQ(now[0]["revision"], 4);
  EXPECT_EQ(now[0]["futureMember"].dump(), R"({"kept":1.5})");
  EXPECT_EQ(now[0]["settings"].dump(),
            R"({"contextMessages":0,"introduction":"Hello there","lazyLoading":true,)"
            R"("name":"Renamed","newMessages":"direct-only","replyPolicy":"disabled"})");
  EXPECT_EQ(now[1]["revision"], 1);
  // The origin argument is compared as given, so a stored default port
  // matches only the canonical form.
  EXPECT_EQ(set(request, "https://api.example.com:443").error(),
            ManageFailure::connection_not_found());
}

}  // namespace
}  // namespace brackwen::worker::test
