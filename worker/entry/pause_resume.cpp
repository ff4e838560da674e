/*
 * Switches one agent's paused flag. The request is cut down to an action and an id, then the
 * owner's entry is found, checked and rewritten under the status lock. A resume ends there, while
 * a pause goes on to wait with the locks released, using a copy of the entry to notice if another
 * command changes it meanwhile.
 */
#include "worker/entry/pause_resume.h"

#include <nlohmann/json.hpp>

#include "local-ipc/identifiers.h"
#include "worker/entry/managed_list.h"
#include "worker/registry/entry_origin.h"
#include "worker/registry/managed_entries.h"
#include "worker/registry/managed_entry_changes.h"
#include "worker/registry/state_write.h"
#include "worker/registry/text_rules.h"
#include "worker/turn/json_equal.h"

namespace brackwen::worker {
namespace {

using management::ManageAction;

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A member of the legacy job record: absent or null is none; the wrong type
// fails the read.
enum class Member { kAbsent, kEmpty, kHolds, kBad };

Member text_member(const StateJson& job, const char* key) {
  auto it = job.find(key);
  if (it == job.end() || it->is_null()) return Member::kAbsent;
  if (!it->is_string()) return Member::kBad;
  return it->get_ref<const std::string&>().empty() ? Member::kEmpty : Member::kHolds;
}

// Tells `{}` from an absent member because check_legacy_workspace treats them differently for
// `dm_session`.
Member object_member(const StateJson& job, const char* key) {
  auto it = job.find(key);
  if (it == job.end() || it->is_null()) return Member::kAbsent;
  if (!it->is_object()) return Member::kBad;
  return it->empty() ? Member::kEmpty : Member::kHolds;
}

}  // namespace

ManageResult<PauseResumeRequest> read_manage_request(std::string_view bytes) {
  if (bytes.size() > kRequestCap) return fail(ManageFailure::rejected());
  std::size_t first = 0;
  while (first < bytes.size() && is_json_blank(bytes[first])) ++first;
  if (first == bytes.size() || bytes[first] != '{') return fail(ManageFailure::rejected());
  auto request = management::parse_manage_request(bytes);
  if (!request) return fail(ManageFailure::rejected());
  if (!request->initial_files.empty() || request->initialize_repo || request->reuse ||
      !request->mode.empty()) {
    return fail(ManageFailure::rejected());
  }
  // Unlike the request itself, the options text gets no blanks skipped: its very first byte must
  // be the brace.
  if (request->options.empty() || request->options.front() != '{') {
    return fail(ManageFailure::rejected());
  }
  auto options = management::parse_manage_options(request->options);
  if (!options) return fail(ManageFailure::rejected());
  // Comparing with an otherwise default Options also catches set options that this function does
  // not name.
  management::Options only_id;
  only_id.id = options->id;
  if (!(*options == only_id)) return fail(ManageFailure::rejected());
  if (!is_agent_slug(options->id, kAgentIdMaxBytes)) return fail(ManageFailure::rejected());
  return PauseResumeRequest{request->action, options->id};
}

// The stored origin is compared as it stands, without the canonical form that find_managed_entry
// uses. An agent of another owner looks the same as one that does not exist.
std::optional<std::size_t> find_owned_entry(const std::vector<ManagedEntry>& entries,
                                            std::string_view origin, std::string_view owner_id,
                                            std::string_view id) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ManagedConfig& e = entries[i].config;
    if (e.api_origin == origin && e.sender_id == owner_id && e.id == id) return i;
  }
  return std::nullopt;
}

ManageResult<void> check_legacy_workspace(const StateRoot& root, std::string_view id,
                                          const ManagedConfig& entry) {
  // Without a baseline the job file is not even opened, so a malformed one cannot block the
  // resume.
  if (entry.baseline.empty()) return {};
  auto name = agent_file_name(id, "job");
  if (!name) return fail(name.error());
  auto read = read_state_json(root.dir(), *name);
  if (!read) return fail(ManageFailure::unavailable());
  if (!read->has_value()) return {};
  const StateJson& job = **read;
  if (!job.is_object()) return fail(ManageFailure::unavailable());

  const Member base = text_member(job, "base");
  const Member session = text_member(job, "session_id");
  const Member dm_session = object_member(job, "dm_session");
  const Member maps[] = {object_member(job, "dm_sessions"), object_member(job, "topic_sessions"),
                         object_member(job, "directed_topic_sessions")};
  // Types are judged before any value: a `base` of "b" beside a `dm_sessions` of [] is still
  // refused.
  bool bad = base == Member::kBad || session == Member::kBad || dm_session == Member::kBad;
  for (Member m : maps) bad = bad || m == Member::kBad;
  if (bad) return fail(ManageFailure::unavailable());

  // Any non-empty base lets the resume go on, whatever sessions are recorded; it is not compared
  // with the entry's baseline.
  if (base == Member::kHolds) return {};
  // An empty `session_id` passes, but `dm_session` blocks by being present at all, even as {}.
  if (session == Member::kHolds || dm_session != Member::kAbsent) {
    return fail(ManageFailure::unavailable());
  }
  // Only emptiness counts, not what the map holds: {"t":5} blocks, {} does not.
  for (Member m : maps) {
    if (m == Member::kHolds) return fail(ManageFailure::unavailable());
  }
  return {};
}

ManageResult<StateJson> pause_resume_agent(const StateRoot& root, std::string_view origin,
                                           std::string_view owner_id, std::string_view bytes,
                                           const StopWaitOptions& wait) {
  auto request = read_manage_request(bytes);
  if (!request) return fail(request.error());
  // The origin must already be canonical, since find_owned_entry matches it byte for byte.
  auto canonical = canonical_api_origin(origin);
  if (!canonical || *canonical != origin || !ipc::is_prefixed_hex_id(owner_id, "usr_")) {
    return fail(ManageFailure::rejected());
  }
  const std::string& id = request->id;
  const bool pause = request->action == ManageAction::kPause;
  if (!agent_file_name(id, "retired")) return fail(ManageFailure::unavailable());

  StateJson snapshot;
  {
    // Held from load to write, so no other holder of this lock can change the list in between. The
    // reply lock is taken second, inside it.
    auto status_lock = take_status_lock(root, kStatusLockTimeout, *wait.clock);
    if (!status_lock) return fail(status_lock.error());
    auto entries = load_managed_entries_for_update(root);
    if (!entries) return fail(entries.error());
    auto index = find_owned_entry(*entries, origin, owner_id, id);
    if (!index) return fail(ManageFailure::connection_not_found());
    auto retired = retired_marker_present(root, id);
    if (!retired) return fail(retired.error());
    if (*retired) return fail(ManageFailure::rejected());
    ManagedEntry& entry = (*entries)[*index];
    const bool paused = entry.config.paused;
    // A repeated pause writes nothing and keeps the revision, yet still waits below, so it can
    // complete a pause whose earlier wait failed.
    if (pause && paused) {
      snapshot = entry.raw;
    } else if (!pause && !paused) {
      return StateJson(nullptr);
    } else {
      auto reply_lock = lock_agent_reply(root, id);
      if (!reply_lock) return fail(ManageFailure::unavailable());
      if (!pause) {
        auto clear = check_legacy_workspace(root, id, entry.config);
        if (!clear) return fail(clear.error());
      }
      // Revision and flag both change before the snapshot is copied, because still_paused looks
      // for an entry equal to what was written; an earlier copy would not match.
      if (!bump_entry_revision(entry)) return fail(ManageFailure::unavailable());
      set_entry_paused(entry, pause);
      snapshot = entry.raw;
      auto written = write_managed_agents_json(root, *entries, std::nullopt);
      // The write can fail with an error or yield false; either way the change is not reported as
      // done.
      if (!written || !*written) return fail(ManageFailure::unavailable());
    }
  }
  if (!pause) return StateJson(nullptr);

  // Searches by content, not by index, so a reordered list does no harm. A later resume raises the
  // revision, so the snapshot no longer matches and the wait ends as `changed`.
  auto still_paused = [&](const std::vector<ManagedEntry>& entries) -> ManageResult<void> {
    bool found = false;
    for (const auto& e : entries) found = found || json_equal(e.raw, snapshot);
    if (!found) return fail(ManageFailure::changed());
    auto retired = retired_marker_present(root, id);
    if (!retired) return fail(retired.error());
    if (*retired) return fail(ManageFailure::changed());
    return {};
  };
  // A pause has no further change to make to the list once the agent has stopped.
  auto done = [](std::vector<ManagedEntry>&) -> ManageResult<void> { return {}; };
  auto waited = wait_agent_stopped(root, id, still_paused, done, wait);
  if (!waited) return fail(waited.error());
  return StateJson(nullptr);
}

}  // namespace brackwen::worker
