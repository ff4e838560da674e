#include "worker/registry/registry_load.h"

#include "local-ipc/utf8.h"
#include "worker/registry/agent_status.h"
#include "worker/registry/text_rules.h"

namespace brackwen::worker {
namespace {

RegistryResult<StateRoot> open_root(const std::string& root_path) {
  if (!is_absolute_path(root_path) || !ipc::is_valid_utf8(root_path)) {
    return fail(RegistryError::kState);
  }
  auto root = open_state_dir_verified(root_path);
  if (!root) return fail(RegistryError::kState);
  return std::move(root).value();
}

}  // namespace

RegistryResult<std::optional<LoadedEntry>> load_worker_registry(
    const std::string& root_path, std::string_view origin, std::string_view connection_id,
    CredentialReads& reads, std::chrono::nanoseconds credential_timeout) {
  auto root = open_root(root_path);
  if (!root) return fail(root.error());
  auto entries = read_managed_agents(*root);
  if (!entries) return fail(entries.error());
  const ManagedEntry* found = find_managed_config_by_origin(*entries, connection_id, origin);
  if (!found) return std::optional<LoadedEntry>();
  auto legacy = read_worker_config(*root);
  if (!legacy) return fail(RegistryError::kConfig);
  const ManagedConfig& e = found->config;
  if (e.paused || !jcode_agent_eligible(e) || e.connection_id == legacy->connection_id ||
      !retired_marker_absent(*root, e.id)) {
    return std::optional<LoadedEntry>();
  }
  const auto pending = reads.start(e.credential_file, root->identity());
  if (!pending) return fail(RegistryError::kState);
  auto token = CredentialReads::wait(*pending, credential_timeout);
  if (!token) return std::optional<LoadedEntry>();
  return std::optional<LoadedEntry>(LoadedEntry{*found, std::move(*token)});
}

}  // namespace brackwen::worker
