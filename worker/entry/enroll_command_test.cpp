/*
 * Sends malformed or unsupported requests through enroll_managed_agent and checks the exact
 * failure of each. Two helpers build "prepare" and "add" requests around shared ids, and a row
 * adds the part that should be refused. Because the checks run in a fixed order, a row's result
 * also shows which check came first.
 */
#include "worker/entry/enroll_command.h"

#include "local-ipc/json/timestamp.h"
#include "testing/manual_clock.h"
#include "testing/worker/management_test_support.h"

namespace brackwen::worker::test {
namespace {

// The checks that come before the state root is opened: the request, the
// deadline, the ids, the harness and access rule, names and the repository
// path.
TEST_F(ManagedStateTest, EnrollmentRequestChecks) {
  // A fixed time keeps the rows stable: deadlines in 2030 lie ahead, and 2025-12-31T23:59:59Z is
  // one second past.
  ManualClock clock(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1});
  const std::string topic = R"("topicId":"topic_)" + kHex + R"(")";
  const std::string grant =
      R"("connectionId":")" + connection(1) + R"(","deviceId":"dev_)" + kHex + R"(")";
  // The first text lands inside the options object, the second after its closing brace as a member
  // of the request. That is how "mode" and "publishBefore" get to the outer level.
  auto prepare = [&](const std::string& options, const std::string& extra = "") {
    return R"({"action":"prepare","options":{"id":"a",)" + topic + options + "}" + extra + "}";
  };
  auto add = [&](const std::string& options, const std::string& deadline) {
    return R"({"action":"add","publishBefore":")" + deadline + R"(","options":{"id":"a",)" + topic +
           "," + grant + R"(,"baseline":"main")" + options + "}}";
  };
  using F = ManageFailure;
  using C = ManageErrorCode;
  struct Case {
    const char* name;
    std::string request;
    ManageFailure want;
  };
  // The "prepare" base has no repo, which is the last thing checked, so a row's own fault must be
  // met before that. "add without a deadline" also lacks a baseline, but the deadline rule answers
  // first. The long name has 81 bytes, one over the limit of 80.
  const Case cases[] = {
      {"not a request", "[]", F::rejected()},
      {"unknown action", R"({"action":"remove","options":{"id":"a"}})", F::rejected()},
      {"prepare with a deadline", prepare("", R"(,"publishBefore":"2030-01-01T00:00:00Z")"),
       F::rejected()},
      {"add without a deadline",
       R"({"action":"add","options":{"id":"a",)" + topic + "," + grant + "}}", F::rejected()},
      {"add past its deadline", add("", "2025-12-31T23:59:59Z"), F::session_changed()},
      {"options not an object", R"({"action":"prepare","options":[]})", F::rejected()},
      {"undeclared option", prepare(R"(,"extra":"")"), F::rejected()},
      {"mode on prepare", prepare("", R"(,"mode":"read-only")"), F::rejected()},
      {"add without baseline",
       R"({"action":"add","publishBefore":"2030-01-01T00:00:00Z","options":{"id":"a",)" + topic +
           "," + grant + "}}",
       F::rejected()},
      {"bad id", R"({"action":"prepare","options":{"id":"A",)" + topic + "}}", F::rejected()},
      {"bad topic", R"({"action":"prepare","options":{"id":"a","topicId":"topic_x"}})",
       F::rejected()},
      {"device without connection", prepare(R"(,"deviceId":"dev_)" + kHex + R"(")"), F::rejected()},
      {"codex", prepare(R"(,"harness":"codex")"), F::of(C::kHarnessUnsupported)},
      {"workspace full", prepare(R"(,"workspaceFull":true)"), F::of(C::kWorkspaceFullUnsupported)},
      {"workspace read", prepare(R"(,"workspaceRead":true)"), F::of(C::kWorkspaceReadUnsupported)},
      {"claude", prepare(R"(,"claude":"/usr/bin/claude")"), F::of(C::kInvalidHarness)},
      {"long name", prepare(R"(,"name":")" + std::string(81, 'n') + R"(")"),
       F::of(C::kInvalidName)},
      {"relative repo", prepare(R"(,"repo":"srv/a")"), F::of(C::kWorkspaceInvalid)},
      {"access with reuse",
       R"({"action":"access","publishBefore":"2030-01-01T00:00:00Z","mode":"read-only",)"
       R"("reuse":true,"options":{"id":"a","connectionId":")" +
           connection(1) + R"(","expectedRevision":0}})",
       F::rejected()},
      {"access without read-only",
       R"({"action":"access","publishBefore":"2030-01-01T00:00:00Z",)"
       R"("options":{"id":"a","connectionId":")" +
           connection(1) + R"(","expectedRevision":0}})",
       F::rejected()},
  };
  for (const auto& c : cases) {
    // The rows are refused before enroll_agent is called, so the checks passed here are not
    // consulted.
    auto got = enroll_managed_agent(root_path_.string(), kOrigin, kOwner, c.request,
                                    unavailable_enrollment_checks(), clock);
    // Stops at the first request that is accepted, because reading the error below needs a failed
    // result; the row's name tells which one it was.
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
  }
  // Looked at once after the whole table, so it covers what any of the rows might have left
  // behind.
  EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace brackwen::worker::test
