/*
 * Exercises the lock functions against real files in a temporary state root, with conflicts coming
 * both from second descriptors in this process and from LockHolder. Timeouts are measured on a
 * SteppingClock that advances 100 ms per look, so the waits checked depend on the number of
 * attempts and not on the speed of the machine. The remaining tests cover shared holds and probes,
 * a file swapped under a held lock, names that must fail at once, and the cleanup done with the
 * jcode turn lock.
 */
#include "worker/registry/lock_file.h"

#include <optional>

#include "testing/worker/registry_test_support.h"

namespace brackwen::worker::test {
namespace {

using namespace std::chrono_literals;

class LockFileTest : public StateRootTest {};

TEST_F(LockFileTest, CreatesAnEmptyPrivateLockFile) {
  const StateRoot root = open_root();
  auto lock = acquire_lock_file(root.dir(), "status.lock", kLockNoWait);
  ASSERT_TRUE(lock.ok()) << lock.error().describe();
  EXPECT_EQ(mode_of(root_path_ / "status.lock"), 0600u);
  EXPECT_EQ(fs::file_size(root_path_ / "status.lock"), 0u);
  // flock conflicts between two descriptors of one process too.
  auto second = acquire_lock_file(root.dir(), "status.lock", kLockNoWait);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, IoKind::kWouldBlock);
  // Closing the only descriptor of the locked file ends its flock, so the next attempt succeeds
  // although the file still exists.
  lock->reset();
  EXPECT_TRUE(acquire_lock_file(root.dir(), "status.lock", kLockNoWait).ok());
}

TEST_F(LockFileTest, TimeoutsAgainstAnotherProcess) {
  const StateRoot root = open_root();
  // Time passes by attempts: each look at the clock moves it one step.
  constexpr std::chrono::milliseconds kStep = 100ms;
  struct Case {
    const char* what;
    std::optional<std::chrono::milliseconds> released_after;  // none: held throughout
    std::chrono::nanoseconds timeout;
    bool acquired;
    std::chrono::milliseconds waited_at_least;
    std::chrono::milliseconds waited_at_most;
  };
  // The bounds follow from the loop, which looks once at the start and once after each blocked
  // attempt. With release at 500 ms, the sixth look reads 500 ms waited and frees the lock, and
  // the next attempt succeeds without another look. With 1900 ms, that look is still below 2 s, so
  // one more attempt follows. A single attempt takes two looks, which is one step.
  const Case cases[] = {
      {.what = "one attempt",
       .released_after = std::nullopt,
       .timeout = 0s,
       .acquired = false,
       .waited_at_least = 0ms,
       .waited_at_most = kStep},
      {.what = "let go early",
       .released_after = 500ms,
       .timeout = 2s,
       .acquired = true,
       .waited_at_least = 500ms,
       .waited_at_most = 500ms + kStep},
      {.what = "let go just in time",
       .released_after = 1900ms,
       .timeout = 2s,
       .acquired = true,
       .waited_at_least = 1900ms,
       .waited_at_most = 2s},
      {.what = "held past the timeout",
       .released_after = std::nullopt,
       .timeout = 2s,
       .acquired = false,
       .waited_at_least = 2s,
       .waited_at_most = 2s + kStep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The 60 s hold far outlasts the real pauses, about twenty of 20 ms, so within a case the lock
    // is freed only by release().
    LockHolder holder(root_path_, "managed-a.turn-lock.json", false, 60s);
    SteppingClock clock(kStep, [&](std::chrono::nanoseconds moved) {
      // The first look only sets the start of the wait, so one step is taken off before comparing
      // with the release time.
      if (!c.released_after || moved - kStep < *c.released_after) return true;
      holder.release();
      return false;
    });
    auto lock = acquire_lock_file(root.dir(), "managed-a.turn-lock.json", c.timeout, clock);
    EXPECT_EQ(lock.ok(), c.acquired);
    if (!lock.ok()) {
      EXPECT_EQ(lock.error().kind, IoKind::kWouldBlock);
    }
    // From the first look at the clock to the last.
    const auto waited = clock.moved() - kStep;
    EXPECT_GE(waited, c.waited_at_least);
    EXPECT_LE(waited, c.waited_at_most);
  }
}

TEST_F(LockFileTest, SharedHoldsAndProbes) {
  const StateRoot root = open_root();
  // Must run before anything creates status.lock, since the absent results depend on the file not
  // existing yet.
  auto absent = acquire_existing_lock_shared(root.dir(), "status.lock", kLockNoWait);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(*probe_lock_held(root.dir(), "status.lock"), LockProbe::kAbsent);
  {
    LockHolder shared(root_path_, "status.lock", true, 10s);
    auto reader = acquire_existing_lock_shared(root.dir(), "status.lock", kLockNoWait);
    ASSERT_TRUE(reader.ok() && reader->has_value());
    // The file has two shared holders here, yet the probe reports kFree because it looks only for
    // an exclusive one.
    EXPECT_EQ(*probe_lock_held(root.dir(), "status.lock"), LockProbe::kFree);
    auto writer = acquire_lock_file(root.dir(), "status.lock", kLockNoWait);
    ASSERT_FALSE(writer.ok());
    EXPECT_EQ(writer.error().kind, IoKind::kWouldBlock);
  }
  {
    // The previous scope had to end first: its reader still held a shared lock, which would keep
    // this holder from locking exclusively.
    LockHolder exclusive(root_path_, "status.lock", false, 10s);
    EXPECT_EQ(*probe_lock_held(root.dir(), "status.lock"), LockProbe::kHeld);
    // No clock is passed, so this waits about 100 ms of real time before giving up.
    auto reader = acquire_existing_lock_shared(root.dir(), "status.lock", 100ms);
    ASSERT_FALSE(reader.ok());
    EXPECT_EQ(reader.error().kind, IoKind::kWouldBlock);
  }
  // The probe's own shared lock ends with the probe.
  EXPECT_EQ(*probe_lock_held(root.dir(), "status.lock"), LockProbe::kFree);
  EXPECT_TRUE(acquire_lock_file(root.dir(), "status.lock", kLockNoWait).ok());
}

TEST_F(LockFileTest, ALockFileSwappedAfterLockingIsRefused) {
  const StateRoot root = open_root();
  // Locks without acquire_lock_file, which would run the identity check at once and leave no gap
  // for the swap below.
  auto lock = ipc::open_lock_file(root.dir(), "managed-a.worker-lock.json", true);
  ASSERT_TRUE(lock.ok());
  put("replacement", "");
  // The rename gives the name to another file, while the descriptor in `lock` still refers to the
  // old one and keeps it locked.
  fs::rename(root_path_ / "replacement", root_path_ / "managed-a.worker-lock.json");
  auto checked = verify_lock_identity(root.dir(), "managed-a.worker-lock.json", *lock);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().kind, IoKind::kPermissionDenied);
  // The file now at the name is a fresh lock nobody holds.
  EXPECT_TRUE(acquire_lock_file(root.dir(), "managed-a.worker-lock.json", kLockNoWait).ok());
}

TEST_F(LockFileTest, UnsafeNamesFailWithoutRetry) {
  const StateRoot root = open_root();
  ASSERT_EQ(::mkdir((root_path_ / "dir.lock").c_str(), 0700), 0);
  put("file.lock", "");
  // The second link raises the link count of the shared file to two, which is what gets
  // linked.lock refused.
  fs::create_hard_link(root_path_ / "file.lock", root_path_ / "linked.lock");
  for (const char* name : {"dir.lock", "linked.lock"}) {
    // Time passes by looks at the clock, so a retry shows as time waited
    // however fast or slow the machine is; one attempt waits nothing.
    constexpr std::chrono::milliseconds kStep = 100ms;
    SteppingClock clock(kStep);
    auto lock = acquire_lock_file(root.dir(), name, 2s, clock);
    ASSERT_FALSE(lock.ok()) << name;
    EXPECT_EQ(lock.error().kind, IoKind::kPermissionDenied) << name;
    // From the first look at the clock to the last.
    EXPECT_LE(clock.moved() - kStep, kStep) << name;
  }
  // The slash is refused by the name check before the directory is touched, hence kInvalidInput
  // and not kPermissionDenied.
  auto bad = acquire_lock_file(root.dir(), "a/b", kLockNoWait);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, IoKind::kInvalidInput);
}

TEST_F(LockFileTest, JcodeTurnLockRemovesALeftoverTemporary) {
  const StateRoot root = open_root();
  put(".jcode-binding.tmp", "partial");
  auto lock = lock_jcode_turn(root.dir());
  ASSERT_TRUE(lock.ok()) << lock.error().describe();
  EXPECT_FALSE(fs::exists(root_path_ / ".jcode-binding.tmp"));
  // `lock` is still alive and holds turn.lock, so a second turn is refused on its single attempt.
  EXPECT_FALSE(lock_jcode_turn(root.dir()).ok());
}

}  // namespace
}  // namespace brackwen::worker::test
