/*
 * Reads the managed agent list from the state root and accepts it only as a whole: each entry must
 * keep its own rules and be compatible with the entries before it, and one bad entry fails the
 * list. The other functions work on single entries or lists already read, filling in default
 * settings, judging jcode eligibility, finding an entry by connection and origin, and building a
 * checkout path. Repo overlap is decided first on the path text and then on the directories on
 * disk, so that two spellings of one place are recognised.
 */
#include "worker/registry/managed_entries.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <span>

#include "local-ipc/identifiers.h"
#include "local-ipc/platform/checked_dir.h"
#include "worker/registry/entry_origin.h"
#include "worker/registry/state_write.h"
#include "worker/registry/text_rules.h"

namespace brackwen::worker {
namespace {

// Bounds both the name of an entry and the name inside its settings.
constexpr std::size_t kEntryNameMaxBytes = 80;
constexpr std::size_t kBaselineMaxBytes = 255;
constexpr std::int64_t kMaxContextMessages = 50;
constexpr std::string_view kReadOnly = "read-only";
constexpr std::string_view kReadWrite = "read-write";

bool is_set(const std::string& text) { return !text.empty(); }

// The harness's program and environment file, or none for a harness text
// the worker does not know or a mix of two harnesses' members.
struct HarnessFiles {
  // Both pointers refer into the ManagedConfig passed to harness_files and are valid only while it
  // lives.
  const std::string* program;
  const std::string* env_file;
  // When false, the environment file may be left empty, but one that is set must still be an
  // absolute path.
  bool env_file_required;
};
std::optional<HarnessFiles> harness_files(const ManagedConfig& e) {
  // An entry without a harness text is treated as claude.
  if (e.harness.empty() || e.harness == "claude") {
    if (is_set(e.codex) || is_set(e.codex_env_file) || is_set(e.jcode) ||
        is_set(e.jcode_env_file)) {
      return std::nullopt;
    }
    return HarnessFiles{&e.claude, &e.claude_env_file, true};
  }
  if (e.harness == "codex") {
    if (is_set(e.claude) || is_set(e.claude_env_file) || is_set(e.jcode) ||
        is_set(e.jcode_env_file)) {
      return std::nullopt;
    }
    return HarnessFiles{&e.codex, &e.codex_env_file, true};
  }
  if (e.harness == "jcode") {
    if (is_set(e.claude) || is_set(e.claude_env_file) || is_set(e.codex) ||
        is_set(e.codex_env_file) || is_set(e.context_file)) {
      return std::nullopt;
    }
    return HarnessFiles{&e.jcode, &e.jcode_env_file, false};
  }
  return std::nullopt;
}

bool keeps_entry_rules(const ManagedConfig& e) {
  const auto harness = harness_files(e);
  // Has to come first, because the path checks below read the program and environment file through
  // its pointers.
  if (!harness) return false;
  if (!is_agent_slug(e.id, kAgentIdMaxBytes)) return false;
  if (e.name.empty() || !is_printable_text(e.name, kEntryNameMaxBytes)) return false;
  if (!is_valid_description(e.description)) return false;
  if (!is_stored_absolute_path(e.repo) || !is_stored_absolute_path(*harness->program) ||
      !is_stored_absolute_path(e.credential_file)) {
    return false;
  }
  if ((harness->env_file_required || is_set(*harness->env_file)) &&
      !is_stored_absolute_path(*harness->env_file)) {
    return false;
  }
  if (is_set(e.context_file) && !is_safe_relative_path(e.context_file)) return false;
  if (!is_stored_api_origin(e.api_origin)) return false;
  if (!ipc::is_prefixed_hex_id(e.connection_id, ipc::kAgentConnectionPrefix) ||
      !ipc::is_prefixed_hex_id(e.topic_id, ipc::kTopicPrefix) ||
      !ipc::is_prefixed_hex_id(e.sender_id, ipc::kUserPrefix)) {
    return false;
  }
  if (is_set(e.device_id) && !ipc::is_prefixed_hex_id(e.device_id, ipc::kDevicePrefix)) {
    return false;
  }
  // Settings that are all default count as absent, in step with default_agent_settings, which then
  // builds them from the entry. Checking them here would refuse an entry for settings that are not
  // used.
  if (e.settings && !e.settings->all_default() && !check_agent_settings(*e.settings)) return false;
  if (e.workspace_access == kReadWrite) {
    // A grant may not be newer than the entry: at revision 7 a write_grant of 7 passes and 8
    // fails. Read-only entries must carry 0.
    if (e.write_grant > e.revision || e.workspace_read) return false;
  } else if (e.workspace_access.empty() || e.workspace_access == kReadOnly) {
    if (e.write_grant != 0) return false;
  } else {
    return false;
  }
  if (!e.workspace_full && e.baseline.empty() && !e.branch.empty()) return false;
  // Since workspace_read is refused together with read-write above, a full workspace is possible
  // only with read-only or empty access.
  if (e.workspace_full && (e.harness != "jcode" || !e.workspace_read || e.baseline.empty())) {
    return false;
  }
  // The branch is checked only with a baseline; without one, the rules above have already required
  // it to be empty.
  if (is_set(e.baseline) && (!is_printable_text(e.baseline, kBaselineMaxBytes) ||
                             !check_managed_branch(e.id, e.branch))) {
    return false;
  }
  return true;
}

// Whether `entry` differs from every entry before it in id and connection,
// and shares a repo with none of them unless both have a checkout.
bool unique_among(std::span<const ManagedEntry> earlier, const ManagedConfig& entry) {
  for (const ManagedEntry& listed : earlier) {
    const ManagedConfig& old = listed.config;
    if (old.id == entry.id || old.connection_id == entry.connection_id) return false;
    const bool both_checkouts = is_set(old.baseline) && is_set(entry.baseline);
    // Asked both ways because repo_paths_overlap only tells whether its second path lies within
    // its first: "/w" and "/w/app" overlap in that order but not in reverse.
    if (!both_checkouts &&
        (repo_paths_overlap(entry.repo, old.repo) || repo_paths_overlap(old.repo, entry.repo))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view registry_error_text(RegistryError error) {
  return error == RegistryError::kState ? "local runtime state is unavailable"
                                        : "managed agents require valid private configuration";
}

bool check_agent_settings(const Settings& s) {
  return !s.name.empty() && is_printable_text(s.name, kEntryNameMaxBytes) &&
         is_valid_description(s.introduction) &&
         (s.new_messages == "direct-only" || s.new_messages == "topic-policy") &&
         (s.reply_policy == "disabled" || s.reply_policy == "automatic") &&
         s.context_messages >= 0 && s.context_messages <= kMaxContextMessages;
}

Settings default_agent_settings(const ManagedConfig& entry) {
  // Stored settings are taken whole, never merged with the entry's name and description.
  if (entry.settings && !entry.settings->all_default()) return *entry.settings;
  Settings settings;
  settings.name = entry.name;
  settings.introduction = entry.description;
  settings.new_messages = "topic-policy";
  settings.reply_policy = "automatic";
  return settings;
}

RegistryResult<std::vector<ManagedEntry>> parse_managed_agents(const StateJson& array) {
  auto listed = ipc::read_managed_agents(array);
  if (!listed.ok()) return fail(RegistryError::kConfig);
  const std::span<const ManagedEntry> entries(*listed);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ManagedConfig& entry = entries[i].config;
    // Comparing with the entries before i covers each pair once: for three entries these are
    // (1,0), (2,0) and (2,1).
    if (!keeps_entry_rules(entry) || !unique_among(entries.first(i), entry)) {
      return fail(RegistryError::kConfig);
    }
  }
  return std::move(listed).value();
}

RegistryResult<std::vector<ManagedConfig>> collect_managed_agents(const StateJson& array) {
  auto parsed = parse_managed_agents(array);
  if (!parsed) return fail(parsed.error());
  std::vector<ManagedConfig> configs;
  for (ManagedEntry& entry : *parsed) configs.push_back(std::move(entry.config));
  return configs;
}

RegistryResult<std::vector<ManagedEntry>> read_managed_agents(const StateRoot& root) {
  auto value = read_state_json(root.dir(), kManagedAgentsName);
  // A failed read is reported as kConfig, whereas a file that does not exist is an empty list.
  if (!value) return fail(RegistryError::kConfig);
  if (!value->has_value()) return std::vector<ManagedEntry>{};
  return parse_managed_agents(**value);
}

bool repo_paths_overlap(std::string_view a, std::string_view b) {
  // The text alone settles this case, so it also works for paths that do not exist on disk.
  if (path_starts_with(b, a)) return true;
  auto outer = ipc::open_checked_dir(std::string(a));
  if (!outer) return false;
  // Cutting at the last slash finds the parent only in a normalized path: "/a/b/.." means "/a",
  // but cutting it would give "/a/b".
  std::string candidate = normalize_path_lexically(b);
  // Climbs from b to its nearest ancestor that opens. If only "/srv/x" exists of
  // "/srv/x/new/repo", two candidates fail and "/srv/x" is then compared with a by handle, which
  // finds a match even where a spells the same directory differently.
  for (;;) {
    if (auto inner = ipc::open_checked_dir(candidate)) {
      auto contains = ipc::handles_contain_dir(*outer, *inner);
      return contains && *contains;
    }
    const std::size_t slash = candidate.rfind('/');
    if (slash == std::string::npos || candidate == "/") return false;
    // "/srv" has its only slash at 0 and must become "/", not an empty string. The root is then
    // tried once before the check above ends the loop.
    candidate = slash == 0 ? "/" : candidate.substr(0, slash);
  }
}

bool jcode_agent_eligible(const ManagedConfig& entry) {
  if (entry.harness != "jcode" || entry.workspace_full || entry.workspace_read) return false;
  if (!entry.workspace_access.empty() && entry.workspace_access != kReadOnly) return false;
  // Goes through the defaults so that an entry without settings of its own is judged by the values
  // it would run with.
  if (entry.baseline.empty() || default_agent_settings(entry).context_messages != 0) return false;
  const auto origin = canonical_api_origin(entry.api_origin);
  return origin && validate_worker_api_origin(*origin);
}

// Only the entry's origin is put in canonical form, so the caller must pass one that is canonical
// already. The result points into `entries` and is valid only until that vector is changed or
// destroyed.
const ManagedEntry* find_managed_config_by_origin(const std::vector<ManagedEntry>& entries,
                                                  std::string_view connection_id,
                                                  std::string_view origin) {
  for (const ManagedEntry& entry : entries) {
    if (entry.config.paused || entry.config.connection_id != connection_id) continue;
    const auto canonical = canonical_api_origin(entry.config.api_origin);
    if (canonical && *canonical == origin) return &entry;
  }
  return nullptr;
}

std::string managed_checkout_path(const std::string& root_path, std::string_view id) {
  std::string path = root_path;
  // Avoids a doubled slash: "/s" and "/s/" both give "/s/worktree-a1" for the id "a1".
  if (!path.ends_with('/')) path += '/';
  path.append("worktree-").append(id);
  return path;
}

}  // namespace brackwen::worker
