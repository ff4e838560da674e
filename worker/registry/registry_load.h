// The registry load of a run: whether one Agent may be served now and, if
// so, its entry and credential.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "worker/registry/credential_reads.h"
#include "worker/registry/managed_entries.h"

namespace brackwen::worker {

struct LoadedEntry {
  ManagedEntry entry;  // its value exactly as read from the entries file
  std::string token;
};

// The Agent with this canonical origin and connection, when it is listed, not
// paused, eligible, not the legacy connection, not retired and its
// credential reads within 1 s; none otherwise. `reads` is the caller's set
// of credential reads, shared across loads so that a hung file is read once.
RegistryResult<std::optional<LoadedEntry>> load_worker_registry(
    const std::string& root_path, std::string_view origin, std::string_view connection_id,
    CredentialReads& reads, std::chrono::nanoseconds credential_timeout = kCredentialReadTimeout);

}  // namespace brackwen::worker
