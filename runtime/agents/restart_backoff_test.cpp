#include "runtime/agents/restart_backoff.h"

#include <gtest/gtest.h>

#include "testing/manual_clock.h"

namespace brackwen::agents {
namespace {

using namespace std::chrono_literals;

const WorkerKey kFirst{"https://api.tolve.example", "agtc_" + std::string(31, '0') + "1"};
const WorkerKey kSecond{"https://api.tolve.example", "agtc_" + std::string(31, '0') + "2"};

// Runs the worker of `key` for `run` on the clock and records its end.
void run_and_end(RestartBackoff& backoff, ManualClock& clock, const WorkerKey& key,
                 std::chrono::nanoseconds run) {
  const auto started = clock.now_steady();
  clock.advance(run);
  backoff.worker_ended(key, started, clock.now_steady());
}

// Whether a start of the worker of `key` is held back for exactly `pause`
// from now; the clock then moves to where the start is allowed.
::testing::AssertionResult waits_exactly(const RestartBackoff& backoff, ManualClock& clock,
                                         const WorkerKey& key, std::chrono::nanoseconds pause) {
  const auto now = clock.now_steady();
  if (pause > 0ns && !backoff.holds_back(key, now + pause - 1ns)) {
    return ::testing::AssertionFailure() << "allowed before " << pause.count() << " ns";
  }
  if (backoff.holds_back(key, now + pause)) {
    return ::testing::AssertionFailure() << "still held back at " << pause.count() << " ns";
  }
  clock.advance(pause);
  return ::testing::AssertionSuccess();
}

TEST(RestartBackoff, AWorkerThatKeepsFailingWaitsTwiceAsLongEachTimeUpToFiveMinutes) {
  ManualClock clock;
  RestartBackoff backoff;
  EXPECT_FALSE(backoff.holds_back(kFirst, clock.now_steady()));
  for (const std::chrono::nanoseconds pause :
       {3s, 6s, 12s, 24s, 48s, 96s, 192s, 300s, 300s, 300s}) {
    run_and_end(backoff, clock, kFirst, 2s);
    EXPECT_TRUE(waits_exactly(backoff, clock, kFirst, pause));
  }
  // However long the cause lasts, the pause neither grows past the longest
  // nor wraps around.
  for (int i = 0; i < 1000; ++i) run_and_end(backoff, clock, kFirst, 0s);
  EXPECT_TRUE(waits_exactly(backoff, clock, kFirst, 5min));
}

TEST(RestartBackoff, ARunOfAMinuteForgetsTheFailuresBeforeIt) {
  struct Case {
    const char* what;
    std::chrono::nanoseconds run;
    std::chrono::nanoseconds pause_after;
    std::chrono::nanoseconds next_pause;  // after a failure that follows it
  };
  const Case cases[] = {
      {.what = "just short", .run = 1min - 1ns, .pause_after = 24s, .next_pause = 48s},
      {.what = "a minute", .run = 1min, .pause_after = 0s, .next_pause = 3s},
      {.what = "an hour", .run = 1h, .pause_after = 0s, .next_pause = 3s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock;
    RestartBackoff backoff;
    for (const std::chrono::nanoseconds pause : {3s, 6s, 12s}) {
      run_and_end(backoff, clock, kFirst, 1s);
      ASSERT_TRUE(waits_exactly(backoff, clock, kFirst, pause));
    }
    run_and_end(backoff, clock, kFirst, c.run);
    EXPECT_TRUE(waits_exactly(backoff, clock, kFirst, c.pause_after));
    run_and_end(backoff, clock, kFirst, 1s);
    EXPECT_TRUE(waits_exactly(backoff, clock, kFirst, c.next_pause));
  }
}

TEST(RestartBackoff, EachWorkerCountsItsOwnFailures) {
  ManualClock clock;
  RestartBackoff backoff;
  run_and_end(backoff, clock, kFirst, 1s);
  run_and_end(backoff, clock, kFirst, 1s);
  EXPECT_FALSE(backoff.holds_back(kSecond, clock.now_steady()));
  run_and_end(backoff, clock, kSecond, 1s);
  // The second's first failure: 3 s, although the first failed twice.
  EXPECT_TRUE(waits_exactly(backoff, clock, kSecond, 3s));
  // A long run of the second forgets nothing of the first.
  run_and_end(backoff, clock, kSecond, 2min);
  run_and_end(backoff, clock, kFirst, 1s);
  EXPECT_TRUE(waits_exactly(backoff, clock, kFirst, 12s));
}

}  // namespace
}  // namespace brackwen::agents
