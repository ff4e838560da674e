// The registry load of a run: whether one Agent may be served now and, if
// so, its entry and credential.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "worker/registry/credential_reads.h"
#include "worker/registry/managed_entries.h"

namespace brackwen::worker {

struct LoadedEntry {
  ManagedEntry entry;  // its value exactly as read from the entries file
  std::string token;
};

// Why a load found no servable Agent. The run treats every one alike; the
// reason only tells a person what happened.
enum class Unservable {
  kNotListed,          // no unpaused entry for this origin and connection
  kIneligible,         // the entry is not one a worker may serve
  kLegacyConnection,   // the connection of the legacy configuration
  kRetired,            // the retired marker is present, or could not be probed
  kCredentialLate,     // the credential file was not read within the deadline
  kCredentialInvalid,  // the credential file is unsafe, unreadable or no credential
};

// A few words naming the reason, for a diagnostic.
std::string_view unservable_text(Unservable why);

// The Agent with this canonical origin and connection, when it is listed, not
// paused, eligible, not the legacy connection, not retired and its
// credential reads within 1 s; otherwise why not. `reads` is the caller's set
// of credential reads, shared across loads so that a hung file is read once.
RegistryResult<std::variant<LoadedEntry, Unservable>> load_worker_registry(
    const std::string& root_path, std::string_view origin, std::string_view connection_id,
    CredentialReads& reads, std::chrono::nanoseconds credential_timeout = kCredentialReadTimeout);

}  // namespace brackwen::worker
