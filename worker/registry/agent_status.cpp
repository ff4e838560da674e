/*
 * Turns a managed entry and its files in the state root into a roster item, and reads the legacy
 * configuration that enrollment is checked against. agent_status_entry starts from "configured",
 * adopts a published view only if it describes the same entry, demotes claims of readiness it
 * cannot confirm, and lets a pause override the result last. Confirmation rests on lock probes,
 * whose failures are read in the cautious direction for each use. The legacy side parses a bounded
 * file, applies its own rules to it, and folds each fault into one error.
 */
#include "worker/registry/agent_status.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "local-ipc/identifiers.h"
#include "local-ipc/platform/checked_dir.h"
#include "local-ipc/unicode_class.h"
#include "local-ipc/utf8.h"
#include "worker/registry/entry_origin.h"
#include "worker/registry/lock_file.h"
#include "worker/registry/text_rules.h"
#include "worker/types/stored_view.h"

namespace brackwen::worker {
namespace {

constexpr std::size_t kViewStatusMaxBytes = 512;
// Bounds both the configuration's own name and each workspace name, counted in bytes, so names in
// multi-byte scripts hold fewer characters.
constexpr std::size_t kNameMaxBytes = 80;
constexpr std::size_t kWorkspaceIdMaxBytes = 64;
constexpr std::size_t kMaxLegacyWorkspaces = 64;

// Marks a view that carries no real time of last contact; the item then leaves out lastSeen.
const json::Timestamp kZeroTimestamp{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}, 0};

// The two flags win over the free-form word, and full access wins over read when both are set.
// With nothing set the narrowest access is shown.
std::string workspace_access_word(const ManagedConfig& entry) {
  if (entry.workspace_full) return "workspace-full";
  if (entry.workspace_read) return "workspace-read";
  if (!entry.workspace_access.empty()) return entry.workspace_access;
  return "read-only";
}

// A failing probe counts as held where holding means "keep away" (pausing)
// and as not held where holding is what earns trust.
bool probe_says_held(const StateRoot& root, const std::string& id, std::string_view kind,
                     bool failure_counts_as_held) {
  // A file name that cannot be formed is treated like a probe that failed, so the caller's choice
  // covers both.
  auto name = agent_state_file_name(id, kind);
  if (!name) return failure_counts_as_held;
  auto probe = probe_lock_held(root.dir(), *name);
  if (!probe) return failure_counts_as_held;
  return *probe == LockProbe::kHeld;
}

// The printable check alone would let punctuation through; the loop narrows names to letters,
// numbers, spaces, hyphens and underscores, so "Main (old)" is refused.
bool is_workspace_name(std::string_view name) {
  if (ipc::trim_white_space(name).empty() || !is_printable_text(name, kNameMaxBytes)) return false;
  const auto code_points = ipc::decode_utf8(name);
  if (!code_points) return false;
  for (char32_t c : *code_points) {
    // Extending characters are allowed so that a letter written in decomposed form, such as e
    // followed by U+0301, passes like its single-character form.
    if (!(ipc::is_alphabetic_char(c) || ipc::is_numeric_char(c) || c == U' ' || c == U'-' ||
          c == U'_' || ipc::is_grapheme_extend_char(c))) {
      return false;
    }
  }
  return true;
}

bool keeps_legacy_rules(const LegacyConfig& config) {
  if (!ipc::is_prefixed_hex_id(config.connection_id, ipc::kAgentConnectionPrefix) ||
      !is_stored_absolute_path(config.credential_file) ||
      !is_printable_text(config.name, kNameMaxBytes) || !canonical_api_origin(config.api_origin)) {
    return false;
  }
  const std::vector<legacy::ConfigWorkspace> none;
  const auto& workspaces = config.workspaces ? *config.workspaces : none;
  // Workspaces belong to a device: without a device id the list must be absent or empty, and none
  // of the later rules apply.
  if (config.device_id.empty()) return workspaces.empty();
  if (!ipc::is_prefixed_hex_id(config.device_id, ipc::kDevicePrefix) ||
      workspaces.size() > kMaxLegacyWorkspaces) {
    return false;
  }
  std::set<std::string> paths;
  std::set<std::string> ids;
  for (const legacy::ConfigWorkspace& workspace : workspaces) {
    // Paths are compared after lexical normalizing, so "/w/a" and "/w/./b/../a" count as the same
    // path. The file system is not asked, and links are not resolved here.
    if (!is_stored_absolute_path(workspace.path) ||
        !paths.insert(normalize_path_lexically(workspace.path)).second) {
      return false;
    }
    if (!is_agent_slug(workspace.id, kWorkspaceIdMaxBytes) || !ids.insert(workspace.id).second) {
      return false;
    }
    if (!is_workspace_name(workspace.name)) return false;
  }
  return true;
}

}  // namespace

std::string format_rfc3339_seconds(json::Timestamp time) {
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one second
  // before the epoch gives the previous day and 23:59:59.
  const auto day = std::chrono::floor<std::chrono::days>(time.seconds);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(time.seconds - day);
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (time.nanoseconds != 0) {
    // Nine padded digits keep the place value: 5000000 ns becomes "005000000" and is cut to
    // ".005". The loop stops because a non-zero number has a non-zero digit.
    std::string fraction = fmt::format("{:09}", time.nanoseconds);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + "Z";
}

// Trailing slashes go first, so "/srv/repo/" gives "repo". A lone "/" is kept by the size test,
// leaves an empty last part and comes back as "/".
std::string repo_display_name(std::string_view repo) {
  while (repo.size() > 1 && repo.ends_with('/')) repo.remove_suffix(1);
  const std::size_t slash = repo.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? repo : repo.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || !ipc::is_valid_utf8(last)) return "/";
  return std::string(last);
}

// Compares the identities of the opened directories, so different spellings of one path match. The
// first stays open while the second is opened, and a path that cannot be opened matches nothing.
bool same_directory(const std::string& a, const std::string& b) {
  auto first = ipc::open_checked_dir(a);
  if (!first) return false;
  auto second = ipc::open_checked_dir(b);
  return second && first->id() == second->id();
}

bool retired_marker_absent(const StateRoot& root, std::string_view id) {
  auto name = agent_state_file_name(id, "retired");
  if (!name) return false;
  auto file = open_state_file(root.dir(), *name);
  return !file && file.error().kind == IoKind::kNotFound;
}

StateJson agent_status_entry(const StateRoot& root, const ManagedConfig& entry,
                             std::chrono::system_clock::time_point now) {
  // An entry without a baseline works directly in its repository; otherwise its workspace is the
  // managed checkout under the state root.
  const std::string workspace =
      entry.baseline.empty() ? entry.repo : managed_checkout_path(root.path(), entry.id);
  std::string status = "configured";
  bool online = false;
  bool ready = false;
  std::optional<json::Timestamp> last_seen;

  auto view_name = agent_state_file_name(entry.id, "view");
  auto read = view_name ? read_state_json(root.dir(), *view_name)
                        : IoResult<std::optional<StateJson>>(fail(view_name.error()));
  if (!read) {
    status = "status_unavailable";
  } else if (read->has_value()) {
    // Null is a view that says nothing, like an absent file.
    auto stored = view::optional_stored_view(**read);
    if (!stored.ok()) {
      status = "status_unavailable";
    } else if (const auto& view = *stored; view && jcode_agent_eligible(entry) &&
                                           view->id == entry.id && view->repo == entry.repo &&
                                           same_directory(workspace, view->workspace) &&
                                           view->baseline == entry.baseline &&
                                           is_printable_text(view->status, kViewStatusMaxBytes)) {
      // Reached only when the entry is eligible and the view agrees with it on id, repository,
      // directory and baseline. A view of something else is ignored, leaving "configured" and no
      // last contact.
      status = view->status;
      online = view->online;
      ready = view->inbox_ready;
      last_seen = view->last_seen;
      // Only claims of being online or ready need proof; a word such as "stopped" passes as it is.
      // Paused entries skip this because the pause block replaces these values anyway.
      if (!entry.paused && (online || ready || status == "ready")) {
        const auto seen =
            last_seen ? std::optional(std::chrono::system_clock::time_point(last_seen->seconds) +
                                      std::chrono::nanoseconds(last_seen->nanoseconds))
                      : std::nullopt;
        // An age of exactly 36 s still counts, and a time in the future gives a negative age and
        // passes too. The lock is probed last, only once the cheaper conditions hold, and a failed
        // probe withholds trust.
        const bool trusted = online && ready && view->revision == entry.revision && seen &&
                             *last_seen != kZeroTimestamp && now - *seen <= kViewTrustWindow &&
                             probe_says_held(root, entry.id, "worker-lock", false);
        if (!trusted) {
          // last_seen is kept, so the roster can still show when the Agent was last heard of.
          status = "connecting";
          online = false;
          ready = false;
        }
      }
    }
  }
  if (entry.paused) {
    // Either lock means work is still going on. A failed probe counts as busy, so "paused" appears
    // only when both locks were seen free.
    const bool busy = probe_says_held(root, entry.id, "worker-lock", true) ||
                      probe_says_held(root, entry.id, "turn-lock", true);
    status = busy ? "pausing" : "paused";
    online = false;
    ready = false;
  }

  // This JSON type keeps object keys sorted, so members added further down also land in byte
  // order.
  nlohmann::json item = {
      {"baseline", entry.baseline},
      {"harness", entry.harness.empty() ? "claude" : entry.harness},
      {"id", entry.id},
      {"name", default_agent_settings(entry).name},
      {"online", online},
      {"repo", entry.repo},
      {"repoName", repo_display_name(entry.repo)},
      {"status", status},
      {"workspace", workspace},
      {"workspaceAccess", workspace_access_word(entry)},
  };
  // The member is left out rather than set to false, so readers must take its absence as not
  // ready.
  if (ready) item["inboxReady"] = true;
  if (last_seen && *last_seen != kZeroTimestamp) {
    item["lastSeen"] = format_rfc3339_seconds(*last_seen);
  }
  return StateJson(item);
}

IoResult<LegacyConfig> read_worker_config(const StateRoot& root) {
  const IoError invalid = IoError::fixed(IoKind::kInvalidData, "invalid legacy configuration");
  auto file = open_state_file(root.dir(), kLegacyConfigName);
  if (!file) {
    // The empty configuration is returned without going through keeps_legacy_rules, which would
    // refuse it for its missing connection id.
    if (file.error().kind == IoKind::kNotFound) return LegacyConfig{};
    return fail(invalid);
  }
  auto bytes = read_file_bounded(file->get(), kLegacyConfigCap);
  if (!bytes) return fail(invalid);
  auto config = legacy::parse_legacy_config(*bytes);
  if (!config.ok() || !keeps_legacy_rules(*config)) return fail(invalid);
  return std::move(config).value();
}

// The configuration is read even when no connection id is given, so a broken file is reported as
// kConfig instead of being passed over. Path and directory faults are kState and are found first.
RegistryResult<bool> legacy_config_device_check(const std::string& root_path, std::string_view id,
                                                std::string_view connection_id) {
  if (!is_absolute_path(root_path) || !ipc::is_valid_utf8(root_path)) {
    return fail(RegistryError::kState);
  }
  auto root = open_state_dir_verified(root_path);
  if (!root) return fail(RegistryError::kState);
  auto config = read_worker_config(*root);
  if (!config) return fail(RegistryError::kConfig);
  return retired_marker_absent(*root, id) &&
         (connection_id.empty() || connection_id != config->connection_id);
}

}  // namespace brackwen::worker
