// The worker program over real pipes and a real state root, fed by the
// Daemon's own writers and read by its own readers.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "runtime/records/enrollment_request.h"
#include "runtime/records/managed_agents.h"
#include "runtime/records/settings_update.h"
#include "testing/worker/served_agent.h"
#include "testing/worker/worker_fixture.h"
#include "testing/worker/worker_process.h"

namespace brackwen::testing {
namespace {

using std::chrono::milliseconds;

// Builds arguments whose origin and connection match what state.entry(id, n) stores, so the worker
// can find that entry. For n = 1 the connection is agtc_ followed by thirty zeros and 01;
// two-digit n keeps the same length.
std::vector<std::string> run_args(const WorkerState& state, int n = 1) {
  return {state.root(), "run", kOrigin, connection(n)};
}

TEST(WorkerRun, ServesUntilThePipeClosesAndHoldsTheWorkerLock) {
  fake_remote::FakeRemote fake;
  ASSERT_TRUE(fake.started());
  seed_served_agent(fake, 1);
  WorkerState state;
  state.write_entries({served_entry(state, "a", 1, fake)});
  // Spelled out because run_args always passes kOrigin, while this worker has to reach the fake's
  // own origin.
  const std::vector<std::string> args = {state.root(), "run", fake.origin(), connection(1)};
  // The final true keeps the input open after the bytes are written, so the worker sees data but
  // no end of file until close_input.
  WorkerProcess first({args, HandleKind::kPipe, HandleKind::kDevNull, "ignored", true});
  // Bytes from the Daemon are read and dropped; the worker keeps serving.
  EXPECT_FALSE(first.exited_within(milliseconds(1500)));

  // The second worker gets the same arguments while the first still runs. Its input is already at
  // end of file, which alone would give status 0, so status 1 shows that it was turned away.
  const auto start = std::chrono::steady_clock::now();
  const WorkerOutcome second =
      run_worker_process({args, HandleKind::kPipe, HandleKind::kDevNull, "", false});
  EXPECT_EQ(second.status, 1);
  // Position 0 makes this a prefix check, so the reason after the prefix may vary.
  EXPECT_EQ(second.err.rfind("Worker stopped: ", 0), 0u) << second.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // This has to come before wait, which never closes an input that was kept open; without it the
  // worker would go on serving and wait would not return.
  first.close_input();
  const WorkerOutcome done = first.wait();
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.err, "");
}

TEST(WorkerRun, APipeClosedBeforeTheStartStillChecksTheEntry) {
  WorkerState state;
  // The unpaused entry is the baseline: with the input at end of file the run ends with 0, so the
  // later refusal can only come from the paused flag.
  state.write_entries({state.entry("a", 1)});
  EXPECT_EQ(
      run_worker_process({run_args(state), HandleKind::kPipe, HandleKind::kDevNull, "", false})
          .status,
      0);
  auto paused = state.entry("a", 1);
  paused["paused"] = true;
  state.write_entries({paused});
  const WorkerOutcome refused =
      run_worker_process({run_args(state), HandleKind::kPipe, HandleKind::kDevNull, "", false});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "Worker refused invalid data at load_local_enrollment: registry entry: no unpaused "
            "entry for this API origin and connection\nWorker stopped: invalid data\n");
}

// Each command is a separate process, and the state root alone carries results from one to the
// next, so the order of the steps matters.
TEST(WorkerManagement, TheDaemonsDocumentsInAndOut) {
  WorkerState state;
  state.write_entries({state.entry("a", 1)});
  const std::string root = state.root();

  records::SettingsUpdate update;
  update.settings = {"Renamed", "", "topic-policy", "automatic", false, 0};
  auto body = records::write_agent_settings(update);
  ASSERT_TRUE(body.ok());
  WorkerOutcome set = run_worker_process(
      {{root, "set", kOrigin, connection(1)}, HandleKind::kPipe, HandleKind::kPipe, *body, false});
  ASSERT_EQ(set.status, 0) << set.out;
  ASSERT_EQ(set.out.back(), '\n');
  auto answer = records::read_agent_settings(nlohmann::ordered_json::parse(set.out));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, update.settings);

  // Against settings the Daemon no longer holds: the set column of changed.
  update.expected = records::AgentSettings{"Old", "", "topic-policy", "automatic", false, 0};
  // The first set left the name as Renamed, so the expected name Old cannot match and the update
  // is refused with status 1 and a plain word instead of a settings document.
  body = records::write_agent_settings(update);
  set = run_worker_process(
      {{root, "set", kOrigin, connection(1)}, HandleKind::kPipe, HandleKind::kPipe, *body, false});
  EXPECT_EQ(set.status, 1);
  EXPECT_EQ(set.out, "settings_changed\n");

  // Requests to manage carry the owner on the command line and name the entry by id in the body,
  // where set and detach take a connection.
  records::EnrollmentRequest pause;
  pause.options.id = "a";
  auto pause_body = records::write_manage_request(pause, "pause", std::nullopt);
  ASSERT_TRUE(pause_body.ok());
  const WorkerOutcome paused = run_worker_process({{root, "manage", kOrigin, kOwner},
                                                   HandleKind::kPipe,
                                                   HandleKind::kPipe,
                                                   *pause_body,
                                                   false});
  EXPECT_EQ(paused.status, 0);
  EXPECT_EQ(paused.out, "null");

  const WorkerOutcome roster =
      run_worker_process({{root, "roster"}, HandleKind::kDevNull, HandleKind::kPipe, "", false});
  ASSERT_EQ(roster.status, 0);
  auto inventory = records::read_inventory(roster.out);
  ASSERT_TRUE(inventory.ok()) << inventory.error().message;

  records::EnrollmentRequest prepare;
  prepare.options.id = "b";
  prepare.options.topic_id = "topic_" + kHex;
  prepare.options.harness = "codex";
  auto prepare_body = records::write_manage_request(prepare, "prepare", std::nullopt);
  ASSERT_TRUE(prepare_body.ok());
  const WorkerOutcome refused = run_worker_process({{root, "manage", kOrigin, kOwner},
                                                    HandleKind::kPipe,
                                                    HandleKind::kPipe,
                                                    *prepare_body,
                                                    false});
  // A refused request ends with 2 and a quoted JSON string, unlike the status 1 and bare line of
  // set.
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "\"harness_unsupported\"");

  const WorkerOutcome detached = run_worker_process({{root, "detach", kOrigin, connection(1)},
                                                     HandleKind::kDevNull,
                                                     HandleKind::kPipe,
                                                     "",
                                                     false});
  EXPECT_EQ(detached.status, 0);
  EXPECT_EQ(detached.out, "");
  // An empty array also shows that the refused prepare added no entry for b, since detach names
  // only the connection of a.
  EXPECT_EQ(state.contents("managed-agents.json"), "[]");
  EXPECT_EQ(state.contents("managed-a.retired.json"), "true");
}

}  // namespace
}  // namespace brackwen::testing
