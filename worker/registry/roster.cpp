/*
 * Builds the report in two phases. While the shared status lock is held, if its file exists, it
 * reads the entries, the legacy configuration, the retired markers and the sessions; once the lock
 * is let go it adds workspace offers and tokens, so slow credential files do not hold up a writer.
 * Managed entries come first in file order and the legacy one last, and the later steps find their
 * items by those positions. Unusable sessions or credentials just leave members out, while an
 * unusable root, lock or entries file ends the report.
 */
#include "worker/registry/roster.h"

#include <nlohmann/json.hpp>

#include "local-ipc/identifiers.h"
#include "local-ipc/local_id.h"
#include "local-ipc/platform/checked_dir.h"
#include "local-ipc/utf8.h"
#include "worker/registry/agent_status.h"
#include "worker/registry/entry_origin.h"
#include "worker/registry/text_rules.h"
#include "worker/types/status_snapshot.h"
#include "worker/worktree/checkout_sync.h"

namespace brackwen::worker {
namespace {

using SortedJson = nlohmann::json;

constexpr std::size_t kMaxSnapshotConnections = 1;
constexpr std::size_t kMaxSnapshotSessions = 64;
constexpr std::size_t kSessionIdMaxBytes = 64;
constexpr std::size_t kSessionKindMaxBytes = 80;
constexpr std::size_t kBindingOriginMaxBytes = 512;
constexpr std::size_t kBindingConnectionMaxBytes = 64;
constexpr std::string_view kSessionIdPrefix = "sess_";
// A session id must be longer than this ("sess_" alone passes).
constexpr std::size_t kSessionIdMinExclusive = 4;
constexpr std::string_view kZeroUpdatedAt = "0001-01-01T00:00:00Z";
constexpr std::string_view kStandaloneRepoDir = "agent-repositories";

using status::StoredSession;

// What the roster takes from the status file: the sessions only, empty
// slots left out; none when the file is unreadable or too large a snapshot.
std::optional<std::vector<StoredSession>> read_snapshot_sessions(const StateRoot& root) {
  auto read = read_state_json(root.dir(), kStatusSnapshotName);
  if (!read) return std::nullopt;
  std::vector<StoredSession> sessions;
  // No status file gives an empty list, so the report still has a `runtime`; nullopt, for an
  // unusable file, leaves `runtime` out altogether.
  if (!read->has_value()) return sessions;
  auto snapshot = status::snapshot_from_value(**read);
  // The limits apply to slots before the empty ones are dropped, so a null slot uses up one of the
  // 64.
  if (!snapshot.ok() || snapshot->connections.size() > kMaxSnapshotConnections ||
      snapshot->sessions.size() > kMaxSnapshotSessions) {
    return std::nullopt;
  }
  for (auto& slot : snapshot->sessions) {
    if (slot) sessions.push_back(std::move(*slot));
  }
  return sessions;
}

// The cast drops what the system clock cannot hold: with microsecond ticks, 1999 ns becomes 1 us.
std::chrono::system_clock::time_point as_time_point(json::Timestamp t) {
  return std::chrono::system_clock::time_point(t.seconds) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             std::chrono::nanoseconds(t.nanoseconds));
}

// Gives the session in its report form, or nothing when a required member breaks its rule. The two
// optional members are judged apart: a bad binding or a default key is left out and the session
// stays.
std::optional<SortedJson> fresh_session(const StoredSession& s,
                                        std::chrono::system_clock::time_point now) {
  if (!s.last_seen) return std::nullopt;
  const auto seen = as_time_point(*s.last_seen);
  // The window is half open: a session seen right now or 29 s ago passes, one seen exactly 30 s
  // ago does not. A time in the future is refused too.
  if (seen > now || now - seen >= kSessionFreshness) return std::nullopt;
  if (s.id.size() <= kSessionIdMinExclusive || !s.id.starts_with(kSessionIdPrefix) ||
      !is_printable_text(s.id, kSessionIdMaxBytes)) {
    return std::nullopt;
  }
  if (!is_stored_absolute_path(s.workspace)) return std::nullopt;
  if (s.kind.empty() || !is_printable_text(s.kind, kSessionKindMaxBytes)) return std::nullopt;
  SortedJson item = {{"id", s.id},
                     {"kind", s.kind},
                     {"lastSeen", format_rfc3339_seconds(*s.last_seen)},
                     {"workspace", s.workspace}};
  // One empty side is allowed: an origin with an empty connection is reported, while a binding
  // with both empty counts as none.
  if (const auto& binding = s.presence_binding;
      binding && !(binding->origin.empty() && binding->connection.empty()) &&
      is_printable_text(binding->origin, kBindingOriginMaxBytes) &&
      is_printable_text(binding->connection, kBindingConnectionMaxBytes)) {
    item["presenceBinding"] = SortedJson(status::write_presence_binding_json(*binding));
  }
  if (s.workspace_key && *s.workspace_key != status::WorkspaceKey{}) {
    item["workspaceKey"] = SortedJson(status::write_workspace_key_json(*s.workspace_key));
  }
  return item;
}

// Whether `repo` ends, piece by piece, with "agent-repositories/<local id>".
bool is_standalone_repo(std::string_view repo, const std::string& local_id) {
  const std::string normal = normalize_path_lexically(repo);
  const std::string tail = std::string("/") + std::string(kStandaloneRepoDir) + "/" + local_id;
  return normal.ends_with(tail);
}

// A credential still to be read: `position` is the index in the report's entries that gets the
// token, and `managed` decides whether the file is barred from the state root.
struct CredentialSlot {
  std::size_t position;
  std::string path;
  bool managed;
};

}  // namespace

bool checkout_offer_available(const ManagedConfig& entry, const std::string& checkout_path) {
  return worktree::read_checkout_head_branch(entry.repo, entry.baseline, checkout_path,
                                             entry.branch);
}

RegistryResult<std::string> roster_report(const std::string& root_path,
                                          const std::optional<RosterFilter>& filter,
                                          const RosterOptions& options) {
  // The clock must not be null. The lock wait, session ages and credential deadline all use it, so
  // a test can steer them together.
  const Clock& clock = *options.clock;
  if (!is_absolute_path(root_path) || !ipc::is_valid_utf8(root_path)) {
    return fail(RegistryError::kState);
  }
  auto opened = open_state_dir_verified(root_path);
  if (!opened) return fail(RegistryError::kState);
  const StateRoot& root = *opened;

  auto status_lock =
      acquire_existing_lock_shared(root.dir(), kStatusLockName, options.status_lock_timeout, clock);
  if (!status_lock) return fail(RegistryError::kState);
  // A root without a lock file is read unlocked; the second look at the file further down makes up
  // for that.
  const bool lock_was_absent = !status_lock->has_value();

  auto managed = read_managed_agents(root);
  if (!managed) return fail(managed.error());
  auto legacy = read_worker_config(root);
  // Unlike the entries file, an unusable legacy configuration does not stop the report; it costs
  // the legacy entry and all runnable marks.
  const bool legacy_usable = legacy.ok();

  SortedJson entries = SortedJson::array();
  std::vector<CredentialSlot> credentials;
  for (const ManagedEntry& managed_entry : *managed) {
    const ManagedConfig& e = managed_entry.config;
    const auto base = canonical_api_origin(e.api_origin);
    SortedJson item = {
        {"alias", e.id},
        {"base", base ? SortedJson(*base) : SortedJson(nullptr)},
        {"id", e.connection_id},
        {"settings", SortedJson(managed::write_agent_settings_json(default_agent_settings(e)))},
    };
    if (!e.device_id.empty()) {
      item["binding"] = {{"AgentID", e.id},
                         {"ConnectionID", e.connection_id},
                         {"DeviceID", e.device_id},
                         {"TopicID", e.topic_id}};
    }
    // Nothing is runnable without a usable legacy configuration, since an entry that shares its
    // connection could not be told apart. The marker probe comes last, so it is spent on entries
    // that pass the rest.
    if (legacy_usable && !e.paused && jcode_agent_eligible(e) &&
        e.connection_id != legacy->connection_id && retired_marker_absent(root, e.id)) {
      item["runnable"] = true;
    }
    // The slot must be pushed before the item: `entries.size()` is then the index the item is
    // about to take, 0 for the first entry.
    credentials.push_back({entries.size(), e.credential_file, true});
    entries.push_back(std::move(item));
  }
  if (legacy_usable && !legacy->connection_id.empty()) {
    const auto base = canonical_api_origin(legacy->api_origin);
    credentials.push_back({entries.size(), legacy->credential_file, false});
    entries.push_back(
        {{"base", base ? SortedJson(*base) : SortedJson(nullptr)}, {"id", legacy->connection_id}});
  }

  // One reading of the time serves all sessions and agents, so they are judged at the same
  // instant.
  const auto now = clock.now_utc();
  std::optional<SortedJson> runtime;
  if (auto stored = read_snapshot_sessions(root)) {
    SortedJson sessions = SortedJson::array();
    for (const StoredSession& session : *stored) {
      if (auto item = fresh_session(session, now)) sessions.push_back(std::move(*item));
    }
    runtime = SortedJson{{"connections", SortedJson::array()},
                         {"managedInboxReadiness", true},
                         {"serving", true},
                         {"sessions", std::move(sessions)},
                         {"updatedAt", kZeroUpdatedAt}};
    if (!managed->empty()) {
      SortedJson agents = SortedJson::array();
      for (const ManagedEntry& entry : *managed) {
        agents.push_back(SortedJson(agent_status_entry(root, entry.config, now)));
      }
      (*runtime)["agents"] = std::move(agents);
    }
  }

  if (options.before_lock_release) options.before_lock_release();
  if (lock_was_absent) {
    // A status lock that appeared meanwhile means a writer may have run.
    auto again = open_state_file(root.dir(), kStatusLockName);
    // Nothing but a plain "not found" lets the report go on. A file that opens, or another kind of
    // error, leaves it possible that a writer changed the state during the reads.
    if (again || again.error().kind != IoKind::kNotFound) return fail(RegistryError::kState);
  } else {
    status_lock->reset();
  }

  if (filter) {
    // `i` indexes both lists, which holds because the managed entries were pushed first; the
    // legacy item lies past the end of this loop.
    for (std::size_t i = 0; i < managed->size(); ++i) {
      const ManagedConfig& e = (*managed)[i].config;
      SortedJson& item = entries[i];
      // Plain "read-write" entries get no offer, but either workspace flag overrides the stored
      // access and brings the offer back.
      const bool plain_read_write =
          e.workspace_access == "read-write" && !e.workspace_full && !e.workspace_read;
      // A base of null, from an origin with no canonical form, matches no filter origin.
      if (e.device_id.empty() || item["base"] != SortedJson(filter->origin) ||
          e.sender_id != filter->user_id || e.baseline.empty() ||
          (e.harness != "jcode" && e.harness != "codex") || plain_read_write) {
        continue;
      }
      const std::string path = managed_checkout_path(root.path(), e.id);
      const std::string local_id =
          ipc::derive_local_id(filter->origin, filter->user_id, e.topic_id, e.id);
      // The flags outrank the stored string and full outranks read, so an entry with both flags
      // set reports "workspace-full".
      std::string access = e.workspace_full              ? "workspace-full"
                           : e.workspace_read            ? "workspace-read"
                           : !e.workspace_access.empty() ? e.workspace_access
                                                         : "read-only";
      item["workspace"] = {
          {"access", access},
          {"available", checkout_offer_available(e, path)},
          {"harness", e.harness},
          {"mode", is_standalone_repo(e.repo, local_id) ? "standalone" : "project"},
          {"owner", filter->user_id},
          {"path", path},
          {"revision", e.revision}};
    }
  }

  CredentialReads own_reads;
  CredentialReads& reads = options.credential_reads ? *options.credential_reads : own_reads;
  // One deadline covers all files together: with a timeout of 1 s, if the first wait takes 0.7 s,
  // the second has 0.3 s left. All reads are started before the first wait so that they run side
  // by side.
  const auto deadline = clock.now_steady() + options.credential_timeout;
  std::vector<CredentialReads::Request> requests;
  for (const CredentialSlot& slot : credentials) {
    // Managed credentials pass the root's identity and are refused inside it; the legacy
    // credential carries no such bar.
    requests.push_back({slot.path, slot.managed ? std::optional(root.identity()) : std::nullopt});
  }
  const auto pending = reads.start_all(requests);
  for (std::size_t i = 0; i < credentials.size(); ++i) {
    if (!pending[i]) continue;
    if (auto token = CredentialReads::wait(*pending[i], deadline - clock.now_steady())) {
      entries[credentials[i].position]["token"] = *token;
    }
  }

  SortedJson report = {{"entries", std::move(entries)}};
  if (runtime) report["runtime"] = std::move(*runtime);
  std::string compact;
  // dump() throws on a string that is not valid UTF-8, which text taken from the state files could
  // hold.
  try {
    compact = report.dump();
  } catch (const nlohmann::json::exception&) {
    return fail(RegistryError::kState);
  }
  // Measured with the tokens in place; a report over the cap is refused whole, not cut short.
  if (compact.size() > kRosterReportCap) return fail(RegistryError::kState);
  return compact;
}

}  // namespace brackwen::worker
