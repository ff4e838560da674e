// Lock files of the state root and of a jcode home: empty private files on
// which a process holds a whole-file flock for as long as it keeps the
// descriptor. Processes exclude each other with them; a process that dies
// loses its locks at once.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "local-ipc/clock.h"
#include "local-ipc/platform/unique_fd.h"
#include "worker/registry/state_root.h"

namespace brackwen::worker {

inline constexpr std::string_view kStatusLockName = "status.lock";
inline constexpr std::string_view kJcodeTurnLockName = "turn.lock";

// Pause between two attempts on a lock held elsewhere.
inline constexpr std::chrono::milliseconds kLockRetryInterval{20};
// How long a management command waits for the status lock.
inline constexpr std::chrono::seconds kStatusLockTimeout{2};
// How long the roster waits for its shared hold of the status lock.
inline constexpr std::chrono::seconds kRosterStatusLockTimeout{12};
// A single attempt.
inline constexpr std::chrono::nanoseconds kLockNoWait{0};

// A held lock: the open descriptor of the lock file.
using LockHandle = ipc::UniqueFd;

// Takes `name` in `dir` exclusively: attempts every 20 ms until `timeout` has
// passed since the first (0: one attempt), then opens the name again and
// requires it to be the locked file. Held past the timeout: kWouldBlock. The
// name now another file: kPermissionDenied. A directory, link or
// multiply-linked file at the name: "unsafe local IPC state or peer", without
// retry.
IoResult<LockHandle> acquire_lock_file(const ipc::PrivateDir& dir, std::string_view name,
                                       std::chrono::nanoseconds timeout,
                                       const Clock& clock = SystemClock::instance());

// Requires `name` in `dir` to still be the file `lock` holds: a lock on a
// file that was unlinked or replaced meanwhile excludes nobody
// (kPermissionDenied).
IoResult<void> verify_lock_identity(const ipc::PrivateDir& dir, std::string_view name,
                                    const LockHandle& lock);

// Takes an existing `name` in `dir` shared, with the same retry and identity
// check. A missing file gives none (nobody has ever locked it).
IoResult<std::optional<LockHandle>> acquire_existing_lock_shared(
    const ipc::PrivateDir& dir, std::string_view name, std::chrono::nanoseconds timeout,
    const Clock& clock = SystemClock::instance());

// "managed-{id}.reply-lock.json", one attempt.
IoResult<LockHandle> lock_agent_reply(const StateRoot& root, std::string_view id);

// "turn.lock" of a jcode home, one attempt; then a leftover
// ".jcode-binding.tmp" is removed (its failure gives the lock up).
IoResult<LockHandle> lock_jcode_turn(const ipc::PrivateDir& home);

enum class LockProbe { kAbsent, kFree, kHeld };

// Whether another process holds `name` exclusively right now: a shared try
// on a fresh descriptor, closed at once. Never waits.
IoResult<LockProbe> probe_lock_held(const ipc::PrivateDir& dir, std::string_view name);

}  // namespace brackwen::worker
