// The roster report: one read-only view of the state root for the Daemon.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "local-ipc/clock.h"
#include "local-ipc/worker_protocol.h"
#include "worker/registry/credential_reads.h"
#include "worker/registry/lock_file.h"
#include "worker/registry/managed_entries.h"

namespace brackwen::worker {

// The compact report may not be larger than this.
inline constexpr std::size_t kRosterReportCap = ipc::kWorkerOutputLimit;
// Sessions of the legacy status file older than this are left out.
inline constexpr std::chrono::seconds kSessionFreshness{30};
inline constexpr std::string_view kStatusSnapshotName = "status.json";

// The Daemon names an API origin and a user to be offered their managed
// checkouts.
struct RosterFilter {
  std::string origin;
  std::string user_id;
};

struct RosterOptions {
  std::chrono::nanoseconds status_lock_timeout = kRosterStatusLockTimeout;
  std::chrono::nanoseconds credential_timeout = kCredentialReadTimeout;
  const Clock* clock = &SystemClock::instance();
  // Reads shared with other reports of the process; a fresh set when null.
  CredentialReads* credential_reads = nullptr;
  // Called once the state has been read, just before the status lock is let
  // go (tests make the lock file appear there).
  std::function<void()> before_lock_release;
};

// Builds the report as its compact JSON text (what the roster command
// prints), or kConfig for an unusable entries file and kState for everything
// else that stops it (state root, status lock, size).
RegistryResult<std::string> roster_report(const std::string& root_path,
                                          const std::optional<RosterFilter>& filter,
                                          const RosterOptions& options = {});

// Whether the managed checkout of an offered workspace is on its branch.
bool checkout_offer_available(const ManagedConfig& entry, const std::string& checkout_path);

}  // namespace brackwen::worker
