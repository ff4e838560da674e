/*
 * Takes, checks and probes flock locks on named files inside a private directory. Taking a lock
 * has two steps: lock an open descriptor, retrying while another holder blocks it, then open the
 * name again and compare file identities, so that a lock on a replaced file is not handed out. The
 * reply and turn locks use the exclusive path with a single attempt, while the probe neither waits
 * nor compares identities. The lock lives in the descriptor, so an error return after locking
 * gives it up by destroying the handle.
 */
#include "worker/registry/lock_file.h"

#include <thread>

#include "worker/registry/state_write.h"

namespace brackwen::worker {
namespace {}  // namespace

IoResult<void> verify_lock_identity(const ipc::PrivateDir& dir, std::string_view name,
                                    const LockHandle& lock) {
  auto again = ipc::open_in_private_dir(dir, std::string(name), ipc::kOpenRead, false,
                                        ipc::OwnerMode::kFile);
  if (!again) return fail(std::move(again).error());
  auto same = ipc::same_file_identity(lock.get(), again->get());
  if (!same) return fail(std::move(same).error());
  if (!*same) return fail(IoError::fixed(IoKind::kPermissionDenied, ipc::kUnsafeState));
  return {};
}

namespace {

// Runs `attempt` until it succeeds, fails with anything but kWouldBlock, or
// `timeout` has passed since the first attempt.
template <class Attempt>
auto retry_while_held(Attempt attempt, std::chrono::nanoseconds timeout, const Clock& clock)
    -> decltype(attempt()) {
  const auto start = clock.now_steady();
  for (;;) {
    auto result = attempt();
    if (result || result.error().kind != IoKind::kWouldBlock) return result;
    // The clock is read after a blocked attempt, so a zero timeout still makes one attempt and
    // returns its kWouldBlock. A last attempt may start just past the limit: refused at 1.99 s of
    // 2 s, the loop pauses 20 ms and tries once more.
    if (clock.now_steady() - start >= timeout) return result;
    std::this_thread::sleep_for(kLockRetryInterval);
  }
}

}  // namespace

IoResult<LockHandle> acquire_lock_file(const ipc::PrivateDir& dir, std::string_view name,
                                       std::chrono::nanoseconds timeout, const Clock& clock) {
  BRACKWEN_TRY(check_state_file_name(name));
  const std::string file(name);
  // Each attempt opens the name anew, unlike the shared variant below, which retries on one
  // descriptor.
  auto lock =
      retry_while_held([&] { return ipc::open_lock_file(dir, file, true); }, timeout, clock);
  if (!lock) return lock;
  BRACKWEN_TRY(verify_lock_identity(dir, name, *lock));
  return lock;
}

IoResult<std::optional<LockHandle>> acquire_existing_lock_shared(const ipc::PrivateDir& dir,
                                                                 std::string_view name,
                                                                 std::chrono::nanoseconds timeout,
                                                                 const Clock& clock) {
  auto file = open_state_file(dir, name);
  if (!file) {
    if (file.error().kind == IoKind::kNotFound) return std::optional<LockHandle>();
    return fail(std::move(file).error());
  }
  BRACKWEN_TRY(retry_while_held(
      [&] { return ipc::try_lock_file(file->get(), ipc::LockMode::kShared); }, timeout, clock));
  BRACKWEN_TRY(verify_lock_identity(dir, name, *file));
  return std::optional<LockHandle>(std::move(file).value());
}

IoResult<LockHandle> lock_agent_reply(const StateRoot& root, std::string_view id) {
  auto name = agent_state_file_name(id, "reply-lock");
  if (!name) return fail(std::move(name).error());
  return acquire_lock_file(root.dir(), *name, kLockNoWait);
}

IoResult<LockHandle> lock_jcode_turn(const ipc::PrivateDir& home) {
  auto lock = acquire_lock_file(home, kJcodeTurnLockName, kLockNoWait);
  if (!lock) return lock;
  // Must follow the locking, so that a process refused the turn never touches the temporary of the
  // one holding it.
  BRACKWEN_TRY(remove_stale_jcode_binding_tmp(home));
  return lock;
}

IoResult<LockProbe> probe_lock_held(const ipc::PrivateDir& dir, std::string_view name) {
  auto file = open_state_file(dir, name);
  if (!file) {
    if (file.error().kind == IoKind::kNotFound) return LockProbe::kAbsent;
    return fail(std::move(file).error());
  }
  // A shared try conflicts only with an exclusive holder, so a file under shared locks alone reads
  // as kFree. The answer can be outdated as soon as it is returned.
  auto tried = ipc::try_lock_file(file->get(), ipc::LockMode::kShared);
  if (tried) return LockProbe::kFree;
  if (tried.error().kind == IoKind::kWouldBlock) return LockProbe::kHeld;
  return fail(std::move(tried).error());
}

}  // namespace brackwen::worker
