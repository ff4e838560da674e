#include "worker/entry/enrollment.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>
#include <system_error>

#include "local-ipc/platform/checked_dir.h"
#include "local-ipc/platform/file_status.h"
#include "worker/entry/managed_list.h"
#include "worker/registry/agent_status.h"
#include "worker/registry/credential_reads.h"
#include "worker/registry/entry_origin.h"
#include "worker/registry/managed_entries.h"
#include "worker/registry/state_write.h"
#include "worker/registry/text_rules.h"
#include "worker/worktree/checkout_sync.h"
#include "worker/worktree/create_checkout.h"
#include "worker/worktree/interrupted_checkout.h"
#include "worker/worktree/source_checks.h"

namespace brackwen::worker {
namespace {

namespace fs = std::filesystem;
using C = ManageErrorCode;

constexpr std::size_t kBaselineMaxBytes = 255;
constexpr std::string_view kRefsHeads = "refs/heads/";

ManageFailure code(C c) { return ManageFailure::of(c); }

std::optional<std::string> canonical_path(const std::string& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) return std::nullopt;
  return resolved.string();
}

// Whether the entry or record holds the member at all. Its binding reads an
// absent text as empty, while the checks and answers below tell the two
// apart as the stored value does.
bool holds_member(const ManagedEntry& entry, std::string_view name) {
  return entry.raw.contains(name);
}

bool baseline_text_ok(std::string_view baseline) {
  return !baseline.empty() && is_printable_text(baseline, kBaselineMaxBytes);
}

ManageFailure worktree_failure_code(const worktree::WorktreeError& error) {
  if (error.kind == IoKind::kInvalidData || error.kind == IoKind::kTimedOut ||
      error.kind == IoKind::kInterrupted) {
    return ManageFailure::unavailable();
  }
  // A block's code has the position of the same name among the codes.
  if (error.block) return code(static_cast<C>(static_cast<std::uint8_t>(*error.block)));
  return ManageFailure::rejected();
}

ManageFailure harness_failure_code(HarnessError error, std::string_view env_file) {
  switch (error) {
    case HarnessError::kUnsupported:
      return code(C::kHarnessUnsupported);
    case HarnessError::kInvalidProvider:
    case HarnessError::kModelSettings:
      return ManageFailure{env_file.empty() ? FailureKind::kJcodeModelSettingsRequired
                                            : FailureKind::kInvalidJcodeEnvFile};
    case HarnessError::kTimedOut:
      return ManageFailure::unavailable();
    default:
      return code(C::kInvalidHarness);
  }
}

// 32 lower-case hex digits: a fresh version-4 UUID without its hyphens.
std::string random_branch_suffix() {
  std::string text = boost::uuids::to_string(boost::uuids::random_generator()());
  std::erase(text, '-');
  return text;
}

bool is_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The pending record of `id` with its binding, or none when it is missing or
// null. A record that is not an object holds no members, so it matches no
// request; an object whose members do not read as an entry's is refused. A
// branch written in its plain form is brought to the managed form of today.
ManageResult<std::optional<ManagedEntry>> read_pending_enrollment(const StateRoot& root,
                                                                  const std::string& record_name,
                                                                  std::string_view id) {
  auto read = read_state_json(root.dir(), record_name);
  if (!read) return fail(ManageFailure::unavailable());
  if (!read->has_value() || (*read)->is_null()) return std::optional<ManagedEntry>();
  StateJson record = std::move(**read);
  if (!record.is_object()) return std::optional<ManagedEntry>(ManagedEntry{std::move(record), {}});
  auto bound = ipc::read_managed_agent_config(record);
  if (!bound.ok()) return fail(ManageFailure::rejected());
  ManagedEntry pending{std::move(record), std::move(bound).value()};
  const std::string& branch = pending.config.branch;
  const std::string prefix = "brackwen/" + std::string(id) + "-";
  if (branch.size() == prefix.size() + 32 && branch.starts_with(prefix)) {
    const std::string suffix = branch.substr(prefix.size());
    if (is_lower_hex(suffix)) {
      pending.config.branch = managed_branch_name(id, suffix);
      pending.raw["branch"] = pending.config.branch;
    }
  }
  return std::optional<ManagedEntry>(std::move(pending));
}

// Makes the state directory's entries durable and clears a stale record.
ManageResult<void> clear_pending_enrollment(const StateRoot& root, const std::string& record_name) {
  if (!ipc::flush_private_dir(root.dir())) return fail(ManageFailure::unavailable());
  (void)write_agent_json_file(root, record_name, nullptr, std::nullopt);
  return {};
}

struct Commit {
  const StateRoot& root;
  const std::string& record_name;
  const std::string& checkout;
  std::vector<ManagedEntry> entries;
  StateJson entry;
  bool resuming = false;
  Deadline deadline;
  const Clock& clock;
  std::span<const std::string_view> git;
};

// Resuming: a checkout that verifies is kept as it is. Otherwise the add
// was cut short while Git worked, and what it left is taken up: finished,
// or taken back and made again. Anything else there is refused.
ManageResult<void> resume_checkout(const Commit& commit, const ManagedConfig& added,
                                   CheckoutPresence presence) {
  const auto verified = [&] {
    return worktree::verify_managed_checkout(added.repo, added.baseline, commit.checkout,
                                             added.branch, false)
        .ok();
  };
  if (presence == CheckoutPresence::kPresent && verified()) return {};
  const worktree::GitRunContext git{nullptr, worktree::kGitTimeLimit, commit.git};
  auto taken = worktree::take_up_interrupted_checkout(git, added.repo, added.baseline,
                                                      commit.checkout, added.branch);
  if (!taken) return fail(ManageFailure::unavailable());
  switch (*taken) {
    case worktree::TakenUp::kFinished:
      if (!verified()) return fail(ManageFailure::unavailable());
      return {};
    case worktree::TakenUp::kNothing:
      if (presence == CheckoutPresence::kPresent) return fail(ManageFailure::unavailable());
      break;
    case worktree::TakenUp::kCleared:
      break;
  }
  if (!worktree::create_managed_checkout(git, added.repo, added.baseline, commit.checkout,
                                         added.branch)) {
    return fail(ManageFailure::unavailable());
  }
  return {};
}

// Records the entry as pending, makes (or, resuming, takes up) the checkout
// and only then lists the entry, before the deadline.
ManageResult<void> commit_enrollment(Commit commit) {
  StateJson list = StateJson::array();
  for (const auto& e : commit.entries) list.push_back(e.raw);
  list.push_back(commit.entry);
  auto listed = parse_managed_agents(list);
  if (!listed) return fail(ManageFailure::rejected());
  // The list rules give the entry a repo, and a branch beside its baseline.
  const ManagedConfig& added = listed->back().config;
  auto presence = check_checkout_path(commit.checkout);
  if (!presence) return fail(presence.error());
  if (commit.resuming) {
    if (auto resumed = resume_checkout(commit, added, *presence); !resumed) {
      return fail(resumed.error());
    }
  } else if (*presence == CheckoutPresence::kAbsent) {
    auto recorded = write_agent_json_file(commit.root, commit.record_name, commit.entry,
                                          std::nullopt, commit.clock);
    if (!recorded) return fail(ManageFailure::unavailable());
    const worktree::GitRunContext git{nullptr, worktree::kGitTimeLimit, commit.git};
    if (!worktree::create_managed_checkout(git, added.repo, added.baseline, commit.checkout,
                                           added.branch)) {
      return fail(ManageFailure::unavailable());
    }
  } else {
    return fail(code(C::kWorkspaceConflict));
  }
  auto written = write_managed_agents_json(commit.root, *listed, commit.deadline, commit.clock);
  if (!written) return fail(ManageFailure::unavailable());
  if (!*written) return fail(ManageFailure::session_changed());
  (void)write_agent_json_file(commit.root, commit.record_name, nullptr, std::nullopt, commit.clock);
  return {};
}

// Members in ascending byte order, as the answers are written.
StateJson add_result(const std::string& id, const std::string& name, const std::string& repo,
                     const std::string& baseline, const std::string& checkout) {
  StateJson result = StateJson::object();
  result["baseline"] = baseline;
  result["harness"] = "jcode";
  result["id"] = id;
  result["name"] = name;
  result["online"] = true;
  result["repo"] = repo;
  result["status"] = "configured";
  result["workspace"] = checkout;
  result["workspaceAccess"] = "read-only";
  return result;
}

}  // namespace

Deadline publish_deadline(const json::Timestamp& deadline) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  const auto limit = std::chrono::floor<seconds>(system_clock::time_point::max());
  if (deadline.seconds.time_since_epoch() >= limit.time_since_epoch() - seconds{1}) {
    return system_clock::time_point::max();
  }
  return system_clock::time_point(deadline.seconds) +
         std::chrono::duration_cast<system_clock::duration>(
             std::chrono::nanoseconds{deadline.nanoseconds});
}

ManageResult<CheckoutPresence> check_checkout_path(const std::string& path) {
  auto kind = ipc::examine_entry(path);
  if (!kind) return fail(code(C::kWorkspaceInvalid));
  if (*kind == ipc::EntryKind::kAbsent) return CheckoutPresence::kAbsent;
  if (*kind != ipc::EntryKind::kDirectory || !ipc::open_existing_private_dir(path)) {
    return fail(code(C::kWorkspaceConflict));
  }
  return CheckoutPresence::kPresent;
}

ManageResult<std::string> read_enrollment_credential(const std::string& file,
                                                     const std::string& repo,
                                                     const StateRoot& root) {
  const auto unavailable = ManageFailure::of(C::kCredentialUnavailable);
  const fs::path given(file);
  if (!is_absolute_path(file) || !given.has_parent_path() || !given.has_filename() ||
      given.filename() == "." || given.filename() == "..") {
    return fail(unavailable);
  }
  auto parent = canonical_path(given.parent_path().string());
  if (!parent) return fail(unavailable);
  const std::string resolved = (fs::path(*parent) / given.filename()).string();
  for (const std::string& path : {file, resolved}) {
    if (path_starts_with(path, repo) || path_starts_with(path, root.path()))
      return fail(unavailable);
  }
  // A bind mount can show the project or the state root under another path;
  // the directories themselves must not be among the credential's parents.
  auto parent_dir = ipc::open_checked_dir(*parent);
  auto repo_id = ipc::directory_id(repo);
  if (!parent_dir || !repo_id) return fail(unavailable);
  for (const ipc::FileId& sought : {*repo_id, root.identity()}) {
    auto inside = ipc::handles_contain_dir(sought, parent_dir->components());
    if (!inside || *inside) return fail(unavailable);
  }
  auto token = read_credential_file(resolved, root.identity());
  if (!token) return fail(unavailable);
  return std::move(*token);
}

namespace {

// The state root, the project and the jcode program of the request, each
// resolved to its canonical path and checked.
struct LocalPaths {
  StateRoot root;
  std::string repo;
  std::string jcode;
};

ManageResult<LocalPaths> check_local_paths(const std::string& root_path,
                                           const enroll::Options& options) {
  auto root = open_state_dir_verified(root_path);
  if (!root) return fail(ManageFailure::unavailable());
  const std::string& state_dir = root->path();
  auto repo = canonical_path(options.repo);
  if (!repo || !ipc::directory_id(*repo)) return fail(code(C::kWorkspaceInvalid));
  if (path_starts_with(state_dir, *repo) || path_starts_with(*repo, state_dir)) {
    return fail(code(C::kWorkspaceConflict));
  }
  if (!worktree::check_plain_workspace(worktree::kDefaultGitContext, state_dir)) {
    return fail(code(C::kRuntimeLocationUnsafe));
  }
  if (!options.codex.empty() || !options.codex_env_file.empty() ||
      !is_absolute_path(options.jcode)) {
    return fail(code(C::kInvalidHarness));
  }
  auto jcode = canonical_path(options.jcode);
  if (!jcode) return fail(code(C::kInvalidHarness));
  return LocalPaths{std::move(root).value(), std::move(*repo), std::move(*jcode)};
}

ManageResult<void> check_jcode(const EnrollmentPlan& plan, const LocalPaths& paths,
                               const EnrollmentChecks& checks) {
  const enroll::Options& options = plan.options;
  auto preflight =
      checks.jcode(JcodeProcessCheck{paths.jcode, options.jcode_env_file, paths.root.path(),
                                     paths.repo, is_loopback_http_origin(plan.origin)});
  if (!preflight) return fail(harness_failure_code(preflight.error(), options.jcode_env_file));
  return {};
}

// The credential, when the request names a connection or a file, and the
// service's word that the connection is the grant the request says; gives
// the credential read.
ManageResult<std::optional<std::string>> check_grant(const EnrollmentPlan& plan,
                                                     const LocalPaths& paths,
                                                     const EnrollmentChecks& checks) {
  const enroll::Options& options = plan.options;
  std::optional<std::string> credential;
  if (!options.credential_file.empty() || !options.connection_id.empty()) {
    auto read = read_enrollment_credential(options.credential_file, paths.repo, paths.root);
    if (!read) return fail(read.error());
    credential = std::move(*read);
  }
  if (!options.connection_id.empty()) {
    auto probed = checks.probe(EnrollmentProbeRequest{
        plan.origin, *credential, plan.owner_id, options.connection_id, options.topic_id,
        plan.action == ipc::ManageAction::kAdd, plan.reuse});
    if (!probed) return fail(probed.error());
  }
  return credential;
}

// A file replaced since the service vouched for it is not that grant.
ManageResult<void> check_credential_unchanged(const std::optional<std::string>& credential,
                                              const enroll::Options& options,
                                              const LocalPaths& paths) {
  if (!credential) return {};
  auto again = read_enrollment_credential(options.credential_file, paths.repo, paths.root);
  if (!again) return fail(again.error());
  if (*again != *credential) return fail(ManageFailure::unavailable());
  return {};
}

// The listed entry of the id (by its place in the list) or, without one,
// the pending record; neither for an Agent not known.
struct KnownAgent {
  std::optional<std::size_t> listed;
  std::optional<ManagedEntry> pending;

  bool known() const { return listed || pending; }
  const ManagedEntry& in(const std::vector<ManagedEntry>& entries) const {
    return listed ? entries[*listed] : *pending;
  }
};

ManageResult<KnownAgent> find_known_agent(const StateRoot& root,
                                          const std::vector<ManagedEntry>& entries,
                                          const std::string& record_name, std::string_view id) {
  KnownAgent known;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].config.id == id) {
      known.listed = i;
      return known;
    }
  }
  auto pending = read_pending_enrollment(root, record_name, id);
  if (!pending) return fail(pending.error());
  known.pending = std::move(*pending);
  return known;
}

// A retired id, or a connection that the legacy configuration holds, is
// taken; the known Agent's stored connection is the one checked.
ManageResult<void> check_legacy_device(const LocalPaths& paths, const KnownAgent& known,
                                       const std::vector<ManagedEntry>& entries,
                                       const enroll::Options& options) {
  const ManagedEntry* agent = known.known() ? &known.in(entries) : nullptr;
  const std::string& connection = agent && holds_member(*agent, "connectionId")
                                      ? agent->config.connection_id
                                      : options.connection_id;
  auto checked = legacy_config_device_check(paths.root.path(), options.id, connection);
  if (!checked) return fail(ManageFailure::unavailable());
  if (!*checked) return fail(code(C::kIdConflict));
  return {};
}

// The baseline option without a leading "refs/heads/"; empty when the
// request leaves it to the project.
ManageResult<std::string> requested_baseline(std::string baseline) {
  if (baseline.starts_with(kRefsHeads)) {
    if (baseline.size() == kRefsHeads.size()) return fail(code(C::kBaselineInvalid));
    baseline.erase(0, kRefsHeads.size());
  }
  return baseline;
}

ManageResult<void> check_project(const std::string& repo, const std::string& baseline) {
  auto project = worktree::check_enrollment_project(repo, baseline);
  if (!project) return fail(worktree_failure_code(project.error()));
  return {};
}

// What both procedures work with once "status.lock" is held.
struct Locked {
  const EnrollmentPlan& plan;
  const LocalPaths& paths;
  const std::string& record_name;
  std::string baseline;  // as requested_baseline gives it
  std::string checkout;
  std::vector<ManagedEntry> entries;
  const Clock& clock;
  std::span<const std::string_view> git;

  bool adding() const { return plan.action == ipc::ManageAction::kAdd; }
};

// The plan of a new Agent; members in ascending byte order, as the answers
// are written.
StateJson prepare_result(const Locked& locked, const std::string& baseline) {
  StateJson result = StateJson::object();
  result["baseline"] = baseline;
  result["id"] = locked.plan.options.id;
  result["repo"] = locked.paths.repo;
  result["stateDir"] = locked.paths.root.path();
  return result;
}

// The entry a new Agent is listed with: no settings, revision, pause or
// workspace access of its own.
StateJson new_entry_value(const Locked& locked, const std::string& baseline) {
  const EnrollmentPlan& plan = locked.plan;
  const enroll::Options& options = plan.options;
  StateJson entry = StateJson::object();
  entry["id"] = options.id;
  entry["name"] = plan.name;
  entry["description"] = plan.description;
  entry["repo"] = locked.paths.repo;
  entry["baseline"] = baseline;
  entry["branch"] = managed_branch_name(options.id, random_branch_suffix());
  entry["apiOrigin"] = plan.origin;
  entry["senderId"] = plan.owner_id;
  entry["topicId"] = options.topic_id;
  entry["connectionId"] = options.connection_id;
  entry["deviceId"] = options.device_id;
  entry["credentialFile"] = options.credential_file;
  entry["harness"] = "jcode";
  entry["workspaceRead"] = false;
  entry["jcode"] = locked.paths.jcode;
  entry["jcodeEnvFile"] = options.jcode_env_file;
  return entry;
}

// An Agent neither listed nor pending: "prepare" gives the plan, "add"
// records it, makes its checkout and lists it.
ManageResult<StateJson> enroll_new_agent(Locked locked) {
  const enroll::Options& options = locked.plan.options;
  if (locked.entries.size() >= kMaxManagedEntries) return fail(code(C::kLimitReached));
  if (!options.connection_id.empty()) {
    for (const auto& e : locked.entries) {
      if (e.config.connection_id == options.connection_id) return fail(code(C::kIdConflict));
    }
  }
  auto presence = check_checkout_path(locked.checkout);
  if (!presence) return fail(presence.error());
  if (*presence == CheckoutPresence::kPresent) return fail(code(C::kWorkspaceConflict));
  std::string baseline = locked.baseline;
  if (baseline.empty()) {
    auto head = worktree::check_enrollment_source_head(locked.paths.repo);
    if (!head) return fail(worktree_failure_code(head.error()));
    baseline = std::move(*head);
  }
  if (!baseline_text_ok(baseline)) return fail(code(C::kBaselineInvalid));
  if (auto project = check_project(locked.paths.repo, baseline); !project) {
    return fail(project.error());
  }
  if (!locked.adding()) return prepare_result(locked, baseline);

  StateJson entry = new_entry_value(locked, baseline);
  auto committed = commit_enrollment(Commit{locked.paths.root, locked.record_name, locked.checkout,
                                            std::move(locked.entries), std::move(entry), false,
                                            publish_deadline(*locked.plan.publish_before),
                                            locked.clock, locked.git});
  if (!committed) return fail(committed.error());
  return add_result(options.id, locked.plan.name, locked.paths.repo, baseline, locked.checkout);
}

// A known Agent is taken up again only when everything about it is what the
// request says.
ManageResult<void> check_same_agent(const Locked& locked, const ManagedEntry& agent) {
  const EnrollmentPlan& plan = locked.plan;
  const enroll::Options& options = plan.options;
  const ManagedConfig& stored = agent.config;
  if (stored.id != options.id || stored.api_origin != plan.origin ||
      stored.sender_id != plan.owner_id) {
    return fail(code(C::kIdConflict));
  }
  if (stored.name != plan.name) return fail(code(C::kNameMismatch));
  if (stored.topic_id != options.topic_id) return fail(code(C::kTopicMismatch));
  if (stored.description != plan.description || !holds_member(agent, "description")) {
    return fail(code(C::kDescriptionMismatch));
  }
  if (stored.repo != locked.paths.repo) return fail(code(C::kProjectMismatch));
  if (!baseline_text_ok(stored.baseline)) return fail(code(C::kBaselineInvalid));
  if (!locked.baseline.empty() && locked.baseline != stored.baseline) {
    return fail(code(C::kBaselineMismatch));
  }
  if (stored.harness != "jcode" || stored.jcode != locked.paths.jcode ||
      stored.jcode_env_file != options.jcode_env_file || !holds_member(agent, "jcodeEnvFile")) {
    return fail(code(C::kHarnessMismatch));
  }
  if (stored.workspace_read != options.workspace_read ||
      stored.workspace_full != options.workspace_full ||
      (!stored.workspace_access.empty() && stored.workspace_access != "read-only")) {
    return fail(code(C::kAccessMismatch));
  }
  if (!options.connection_id.empty() &&
      (stored.connection_id != options.connection_id || stored.device_id != options.device_id ||
       stored.credential_file != options.credential_file)) {
    return fail(code(C::kGrantMismatch));
  }
  return {};
}

// A listed or pending Agent, with `reuse` only: "add" finishes a pending
// add or confirms a listed one, "prepare" reports it.
ManageResult<StateJson> take_up_known_agent(Locked locked, KnownAgent known) {
  if (!locked.plan.reuse) return fail(code(C::kIdConflict));
  const ManagedEntry& agent = known.in(locked.entries);
  if (auto same = check_same_agent(locked, agent); !same) return fail(same.error());
  const ManagedConfig& stored = agent.config;
  if (auto project = check_project(locked.paths.repo, stored.baseline); !project) {
    return fail(project.error());
  }
  auto presence = check_checkout_path(locked.checkout);
  if (!presence) return fail(presence.error());
  if (known.listed) {
    // A listed entry with a baseline has its branch by the list rules.
    if (*presence != CheckoutPresence::kPresent ||
        !worktree::verify_managed_checkout(locked.paths.repo, stored.baseline, locked.checkout,
                                           stored.branch, true)) {
      return fail(code(C::kWorktreeUnavailable));
    }
  }

  const std::string& id = locked.plan.options.id;
  if (locked.adding()) {
    if (known.listed) {
      auto cleared = clear_pending_enrollment(locked.paths.root, locked.record_name);
      if (!cleared) return fail(cleared.error());
    } else {
      // The record's value becomes the entry; its binding stays for the answer.
      auto committed = commit_enrollment(
          Commit{locked.paths.root, locked.record_name, locked.checkout, std::move(locked.entries),
                 std::move(known.pending->raw), true, publish_deadline(*locked.plan.publish_before),
                 locked.clock, locked.git});
      if (!committed) return fail(committed.error());
    }
    return add_result(id, locked.plan.name, locked.paths.repo, stored.baseline, locked.checkout);
  }
  if (known.pending && !collect_managed_agents(StateJson::array({known.pending->raw}))) {
    return fail(ManageFailure::rejected());
  }
  // Members in ascending byte order, as the answers are written. Both pass
  // the list rules here, so the connection is always stored.
  StateJson result = StateJson::object();
  result["baseline"] = stored.baseline;
  result["connectionId"] = stored.connection_id;
  result["deviceId"] =
      holds_member(agent, "deviceId") ? StateJson(stored.device_id) : StateJson(nullptr);
  result["enrollmentPending"] = !known.listed;
  result["id"] = id;
  result["repo"] = locked.paths.repo;
  result["stateDir"] = locked.paths.root.path();
  return result;
}

}  // namespace

ManageResult<StateJson> enroll_agent(const std::string& root_path, const EnrollmentPlan& plan,
                                     const EnrollmentChecks& checks, const Clock& clock) {
  const enroll::Options& options = plan.options;
  auto paths = check_local_paths(root_path, options);
  if (!paths) return fail(paths.error());
  if (auto harness = check_jcode(plan, *paths, checks); !harness) return fail(harness.error());
  auto credential = check_grant(plan, *paths, checks);
  if (!credential) return fail(credential.error());

  // From here on no other management command and no roster sees a
  // half-made Agent.
  auto status_lock = take_status_lock(paths->root, kStatusLockTimeout, clock);
  if (!status_lock) return fail(status_lock.error());
  auto entries = load_managed_entries_for_update(paths->root);
  if (!entries) return fail(entries.error());
  auto record_name = agent_state_file_name(options.id, "enrollment");
  if (!record_name) return fail(ManageFailure::rejected());
  auto known = find_known_agent(paths->root, *entries, *record_name, options.id);
  if (!known) return fail(known.error());
  if (auto device = check_legacy_device(*paths, *known, *entries, options); !device) {
    return fail(device.error());
  }
  if (auto same = check_credential_unchanged(*credential, options, *paths); !same) {
    return fail(same.error());
  }
  auto baseline = requested_baseline(options.baseline);
  if (!baseline) return fail(baseline.error());

  Locked locked{plan,
                *paths,
                *record_name,
                std::move(*baseline),
                managed_checkout_path(paths->root.path(), options.id),
                std::move(*entries),
                clock,
                checks.checkout_git};
  if (!known->known()) return enroll_new_agent(std::move(locked));
  return take_up_known_agent(std::move(locked), std::move(*known));
}

}  // namespace brackwen::worker
