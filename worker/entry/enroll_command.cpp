/*
 * Checks the "add", "prepare" and "access" requests and carries out "access" itself.
 * enroll_managed_agent settles the action and its deadline first, then either passes the raw
 * options to write_managed_record or turns them into a plan for enroll_agent. write_managed_record
 * reads, checks and rewrites the entry under one hold of the status lock, so the revision it
 * compared is the one it replaces. Requests with malformed text are refused before the state
 * directory is opened.
 */
#include "worker/entry/enroll_command.h"

#include <nlohmann/json.hpp>

#include "local-ipc/identifiers.h"
#include "local-ipc/unicode_class.h"
#include "worker/entry/enrollment.h"
#include "worker/entry/managed_list.h"
#include "worker/registry/entry_origin.h"
#include "worker/registry/managed_entries.h"
#include "worker/registry/managed_entry_changes.h"
#include "worker/registry/state_write.h"
#include "worker/registry/text_rules.h"
#include "worker/types/enroll_request.h"
#include "worker/types/manage_request.h"

namespace brackwen::worker {
namespace {

using std::chrono::system_clock;

constexpr std::size_t kNameMaxBytes = 80;

// Strict, so a deadline equal to the current time has already passed.
bool before(const Clock& clock, const json::Timestamp& deadline) {
  return json::Timestamp::from_sys_time(clock.now_utc()) < deadline;
}

}  // namespace

ManageResult<std::string> workspace_access_for_harness(std::string_view harness,
                                                       bool workspace_read, bool workspace_full) {
  // An empty harness is accepted like "jcode". The harness is judged before the flags, and full
  // access before read access, so a request with both flags gets the code for full access.
  if (!harness.empty() && harness != "jcode") {
    return fail(ManageFailure::of(ManageErrorCode::kHarnessUnsupported));
  }
  if (workspace_full) return fail(ManageFailure::of(ManageErrorCode::kWorkspaceFullUnsupported));
  if (workspace_read) return fail(ManageFailure::of(ManageErrorCode::kWorkspaceReadUnsupported));
  return std::string("read-only");
}

ManageResult<StateJson> write_managed_record(const std::string& root_path, std::string_view origin,
                                             std::string_view owner_id, std::string_view options,
                                             const json::Timestamp& publish_before,
                                             const Clock& clock) {
  auto target = management::parse_access_target(options);
  if (!target) return fail(ManageFailure::rejected());
  // Entries are matched by comparing the origin's text, so only an origin already in canonical
  // form is let through.
  auto canonical = canonical_api_origin(origin);
  if (!is_agent_slug(target->id, kAgentIdMaxBytes) ||
      !ipc::is_prefixed_hex_id(target->connection_id, "agtc_") ||
      !ipc::is_prefixed_hex_id(owner_id, "usr_") || !canonical || *canonical != origin) {
    return fail(ManageFailure::rejected());
  }
  auto root = open_state_dir_verified(root_path);
  if (!root) return fail(ManageFailure::unavailable());
  auto status_lock = take_status_lock(*root, kStatusLockTimeout, clock);
  if (!status_lock) return fail(status_lock.error());
  auto entries = load_managed_entries_for_update(*root);
  if (!entries) return fail(entries.error());

  ManagedEntry* entry = nullptr;
  for (auto& e : *entries) {
    const ManagedConfig& c = e.config;
    // All four values must match. A wrong owner, origin or connection gets the same answer as an
    // unknown id.
    if (c.id == target->id && c.api_origin == origin && c.sender_id == owner_id &&
        c.connection_id == target->connection_id) {
      // Points into the loaded vector, which must not grow or shrink before the list is written.
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) return fail(ManageFailure::connection_not_found());
  // A listed entry can already be retired, since detach writes the marker before it rewrites the
  // list.
  auto retired = retired_marker_present(*root, target->id);
  if (!retired) return fail(retired.error());
  if (*retired) return fail(ManageFailure::connection_not_found());
  const ManagedConfig& config = entry->config;
  if (!ipc::is_prefixed_hex_id(config.device_id, "dev_")) {
    return fail(ManageFailure::connection_not_found());
  }
  // Compared before the turn lock is tried, so a caller with an outdated revision gets "changed"
  // even during a turn.
  if (config.revision != target->expected_revision) return fail(ManageFailure::changed());
  // Wider than the enrollment rule: a listed codex entry can be made read-only, though enrolling
  // one is refused.
  if (config.harness != "jcode" && config.harness != "codex") {
    return fail(ManageFailure::rejected());
  }
  if (config.workspace_access == "read-write") return fail(ManageFailure::rejected());

  auto turn_name = agent_file_name(target->id, "turn-lock");
  if (!turn_name) return fail(turn_name.error());
  // Does not wait, so a running turn gives unavailable at once. The lock is held until the
  // function returns, which keeps a new turn from starting before the change is stored.
  auto turn_lock = acquire_lock_file(root->dir(), *turn_name, kLockNoWait, clock);
  if (!turn_lock) return fail(ManageFailure::unavailable());
  auto reply_lock = lock_agent_reply(*root, target->id);
  if (!reply_lock) return fail(ManageFailure::unavailable());
  // Checked here because the wait for the status lock may have used up the time that was left.
  if (!before(clock, publish_before)) return fail(ManageFailure::session_changed());

  StateJson result = StateJson::object();
  result["id"] = target->id;
  result["workspace_access"] = "read-only";
  // Nothing to withdraw, so the revision stays and the list is not rewritten. The directory is
  // still flushed before the answer, so that success is not reported for a change that is not yet
  // durable.
  if (!config.workspace_read && !config.workspace_full) {
    if (!ipc::flush_private_dir(root->dir())) return fail(ManageFailure::unavailable());
    return result;
  }
  if (!bump_entry_revision(*entry)) return fail(ManageFailure::unavailable());
  withdraw_workspace_read(*entry);
  auto written =
      write_managed_agents_json(*root, *entries, publish_deadline(publish_before), clock);
  if (!written) return fail(ManageFailure::unavailable());
  // The write had the deadline too; a result of false means it did not publish in time, unlike the
  // I/O failure above.
  if (!*written) return fail(ManageFailure::session_changed());
  return result;
}

ManageResult<StateJson> enroll_managed_agent(const std::string& root_path, std::string_view origin,
                                             std::string_view owner_id, std::string_view bytes,
                                             const EnrollmentChecks& checks, const Clock& clock) {
  auto request = enroll::parse_enroll_request(bytes);
  if (!request) return fail(ManageFailure::rejected());
  // An unknown name gives no action, so both flags below are false; such a request is refused
  // further down at the latest.
  const auto action = ipc::manage_action_from_name(request->action);
  const bool add = action == ipc::ManageAction::kAdd;
  const bool access = action == ipc::ManageAction::kAccess;
  if (add || access) {
    if (!request->publish_before) return fail(ManageFailure::rejected());
    // Comes before the options are read, so an expired "add" is answered as session_changed even
    // when its options are also wrong.
    if (!before(clock, *request->publish_before)) return fail(ManageFailure::session_changed());
  } else if (request->publish_before) {
    return fail(ManageFailure::rejected());
  }
  if (request->options.empty() || request->options.front() != '{') {
    return fail(ManageFailure::rejected());
  }
  if (access) {
    // Members that matter only to enrollment must be unset, and the mode must say "read-only"
    // outright; an absent mode is refused.
    if (request->reuse || request->initialize_repo || !request->initial_files.empty() ||
        request->mode != "read-only") {
      return fail(ManageFailure::rejected());
    }
    return write_managed_record(root_path, origin, owner_id, request->options,
                                *request->publish_before, clock);
  }

  auto options = enroll::parse_enroll_options(request->options);
  if (!options) return fail(ManageFailure::rejected());
  // Leaves only "add" and "prepare", which also makes it valid to dereference the action for the
  // plan.
  if (!add && action != ipc::ManageAction::kPrepare) return fail(ManageFailure::rejected());
  // "add" must name its connection and baseline, while "prepare" may leave out both.
  if (!request->mode.empty() || !request->initial_files.empty() || request->initialize_repo ||
      (add && (options->connection_id.empty() || options->baseline.empty())) ||
      !ipc::is_prefixed_hex_id(owner_id, "usr_") || !is_agent_slug(options->id, kAgentIdMaxBytes)) {
    return fail(ManageFailure::rejected());
  }
  if (!ipc::is_prefixed_hex_id(options->topic_id, "topic_")) return fail(ManageFailure::rejected());
  // Connection and device go together: a connection needs a well-formed device id, and a device id
  // without a connection is refused.
  if (!options->connection_id.empty()) {
    if (!ipc::is_prefixed_hex_id(options->connection_id, "agtc_") ||
        !ipc::is_prefixed_hex_id(options->device_id, "dev_")) {
      return fail(ManageFailure::rejected());
    }
  } else if (!options->device_id.empty()) {
    return fail(ManageFailure::rejected());
  }

  auto workspace_access = workspace_access_for_harness(options->harness, options->workspace_read,
                                                       options->workspace_full);
  if (!workspace_access) return fail(workspace_access.error());
  if (!options->claude.empty() || !options->claude_env_file.empty() ||
      !options->context_file.empty()) {
    return fail(ManageFailure::of(ManageErrorCode::kInvalidHarness));
  }
  std::string name(ipc::trim_white_space(options->name));
  const std::string description(ipc::trim_white_space(options->description));
  // A name of white space alone is empty after trimming, so the Agent with id "a" is then named
  // "a".
  if (name.empty()) name = options->id;
  if (!is_printable_text(name, kNameMaxBytes)) {
    return fail(ManageFailure::of(ManageErrorCode::kInvalidName));
  }
  if (!is_valid_description(description)) {
    return fail(ManageFailure::of(ManageErrorCode::kInvalidDescription));
  }
  // Only the form of the path is judged here; enroll_agent resolves it and checks the directory.
  if (!is_absolute_path(options->repo)) {
    return fail(ManageFailure::of(ManageErrorCode::kWorkspaceInvalid));
  }
  // The options are moved away here. The name and description are copies made earlier, and the
  // remaining members come from the request itself.
  EnrollmentPlan plan{
      *action,         std::string(origin), std::string(owner_id), std::move(*options),
      std::move(name), description,         request->reuse,        request->publish_before};
  return enroll_agent(root_path, plan, checks, clock);
}

}  // namespace brackwen::worker
