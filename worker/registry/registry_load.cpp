/*
 * Narrows a state root down to one entry and its token by a fixed series of checks, stopping at
 * the first that fails. A root, entries file or legacy configuration that cannot be used is a
 * RegistryError; an Agent that may not run is a successful result holding an Unservable value. The
 * credential is read last, so a refusal by the earlier checks does not wait on a slow file.
 */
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

std::string_view unservable_text(Unservable why) {
  switch (why) {
    case Unservable::kNotListed:
      return "no unpaused entry for this API origin and connection";
    case Unservable::kIneligible:
      return "the entry is not eligible for a worker run";
    case Unservable::kLegacyConnection:
      return "the entry is the legacy configuration's connection";
    case Unservable::kRetired:
      return "the Agent's retired marker is present or could not be probed";
    case Unservable::kCredentialLate:
      return "the credential file was not read within its deadline";
    case Unservable::kCredentialInvalid:
      return "the credential file is unsafe, unreadable or holds no Agent credential";
  }
  return "unknown";
}

RegistryResult<std::variant<LoadedEntry, Unservable>> load_worker_registry(
    const std::string& root_path, std::string_view origin, std::string_view connection_id,
    CredentialReads& reads, std::chrono::nanoseconds credential_timeout) {
  using Loaded = std::variant<LoadedEntry, Unservable>;
  auto root = open_root(root_path);
  if (!root) return fail(root.error());
  auto entries = read_managed_agents(*root);
  if (!entries) return fail(entries.error());
  const ManagedEntry* found = find_managed_config_by_origin(*entries, connection_id, origin);
  if (!found) return Loaded(Unservable::kNotListed);
  // An unusable legacy configuration ends the load here, before eligibility is looked at, because
  // the connection comparison below cannot be made without it.
  auto legacy = read_worker_config(*root);
  if (!legacy) return fail(RegistryError::kConfig);
  const ManagedConfig& e = found->config;
  if (e.paused) return Loaded(Unservable::kNotListed);
  if (!jcode_agent_eligible(e)) return Loaded(Unservable::kIneligible);
  if (e.connection_id == legacy->connection_id) return Loaded(Unservable::kLegacyConnection);
  if (!retired_marker_absent(*root, e.id)) return Loaded(Unservable::kRetired);
  // The root's identity goes along so that a credential file lying inside the state root is
  // refused.
  const auto pending = reads.start(e.credential_file, root->identity());
  if (!pending) return fail(RegistryError::kState);
  // Running out of time ends the wait, not the read: it stays in `reads`, and a later load with
  // the same set waits on it again.
  if (!CredentialReads::wait_done(*pending, credential_timeout)) {
    return Loaded(Unservable::kCredentialLate);
  }
  auto token = CredentialReads::token(*pending);
  if (!token) return Loaded(Unservable::kCredentialInvalid);
  return Loaded(LoadedEntry{*found, std::move(*token)});
}

}  // namespace brackwen::worker
