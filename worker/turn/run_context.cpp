/*
 * Builds the context a run works from and the errors that stop it. load_local_enrollment reads the
 * registry entry, takes the worker lock, reads again, and moves entry, credential and lock into
 * one RunContext. The two check functions then judge values already in memory. Failures travel as
 * RunError: invalid_data starts a diagnostic, at_step adds callers to it, and invalid_data_line
 * formats it for output.
 */
#include "worker/turn/run_context.h"

#include <nlohmann/json.hpp>
#include <ostream>
#include <variant>

#include "local-ipc/identifiers.h"
#include "local-ipc/json/json_writer.h"
#include "local-ipc/sha256.h"
#include "worker/registry/managed_entries.h"
#include "worker/registry/registry_load.h"
#include "worker/registry/text_rules.h"
#include "worker/turn/json_equal.h"

namespace brackwen::worker {
namespace {

// The switch has no default label, so a compiler that warns about unhandled enumerators can report
// a new kind. kOther and values outside the list reach the last return.
std::string_view kind_text(IoKind kind) {
  switch (kind) {
    case IoKind::kNotFound:
      return "entity not found";
    case IoKind::kPermissionDenied:
      return "permission denied";
    case IoKind::kAlreadyExists:
      return "entity already exists";
    case IoKind::kWouldBlock:
      return "operation would block";
    case IoKind::kAddrInUse:
      return "address in use";
    case IoKind::kInvalidInput:
      return "invalid input parameter";
    case IoKind::kInvalidData:
      return kInvalidData;
    case IoKind::kTimedOut:
      return "timed out";
    case IoKind::kInterrupted:
      return "operation interrupted";
    case IoKind::kOther:
      break;
  }
  return "other error";
}

}  // namespace

RunError invalid_data(std::string_view refused, std::string_view step) {
  RunError error(kInvalidData);
  error.refused = std::string(refused);
  error.step = std::string(step);
  return error;
}

// An error with empty `refused` passes through untouched. Otherwise the innermost step stays
// first: step "a" passed on by "b" becomes "a in b", while an empty step simply becomes "b".
RunError at_step(RunError error, std::string_view step) {
  if (error.refused.empty()) return error;
  error.step = error.step.empty() ? std::string(step) : error.step + " in " + std::string(step);
  return error;
}

// With step "lock_agent_turn" and refused "registry entry: it has no id" this gives "Worker
// refused invalid data at lock_agent_turn: registry entry: it has no id" and a line end.
std::string invalid_data_line(const RunError& error) {
  if (error.refused.empty()) return {};
  std::string line = "Worker refused invalid data";
  if (!error.step.empty()) line += " at " + error.step;
  return line + ": " + error.refused + "\n";
}

std::ostream& operator<<(std::ostream& out, const RunError& error) {
  out << error.text;
  if (!error.refused.empty()) out << " (at " << error.step << ": " << error.refused << ")";
  return out;
}

RunResult<RegistryEntry> load_registry_entry(const std::string& root_path, std::string_view origin,
                                             std::string_view connection_id) {
  CredentialReads reads;
  auto loaded = load_worker_registry(root_path, origin, connection_id, reads);
  if (!loaded) return fail(RunError(registry_error_text(loaded.error())));
  // An unservable entry arrives as a successful load, so it must be turned into an error here. Its
  // step stays empty for the caller to fill through at_step.
  if (const auto* why = std::get_if<Unservable>(&*loaded)) {
    return fail(invalid_data("registry entry: " + std::string(unservable_text(*why))));
  }
  auto& found = std::get<LoadedEntry>(*loaded);
  return RegistryEntry{std::move(found.entry), std::move(found.token)};
}

RunError io_kind_text(IoKind kind) { return RunError(kind_text(kind)); }

RunError io_error_text(const ipc::IoError& error) {
  if (!error.message.empty()) return error.message;
  return RunError(kind_text(error.kind));
}

// Sorting makes the digest independent of member order: {"b":1,"a":2} and {"a":2,"b":1} hash
// alike. Array order still counts. A value the writer refuses gives an empty string instead of 64
// digits.
std::string json_digest(const StateJson& value) {
  std::string text;
  if (!json::append_sorted_json(text, value)) return {};
  return ipc::sha256_hex(text);
}

RunResult<RunContext> load_local_enrollment(const std::string& root_path, std::string_view origin,
                                            std::string_view connection_id) {
  auto root = open_state_dir_verified(root_path);
  if (!root) return fail(io_error_text(root.error()));
  // Both loads and the stored context use the path of the opened root, not the caller's spelling.
  const std::string canonical = root->path();

  auto first = load_registry_entry(canonical, origin, connection_id);
  if (!first) return fail(at_step(first.error(), "load_local_enrollment"));
  const std::string agent_id = first->entry.config.id;
  if (agent_id.find('\0') != std::string::npos) return fail(io_kind_text(IoKind::kOther));
  auto lock_name = agent_state_file_name(agent_id, "worker-lock");
  if (!lock_name) {
    return fail(
        invalid_data("registry entry: its id names no worker lock file", "load_local_enrollment"));
  }
  auto lock = acquire_lock_file(root->dir(), *lock_name, kLockNoWait);
  if (!lock) return fail(io_error_text(lock.error()));

  // Under the lock, the entry must still be the one first read: a change made
  // in between (a settings update, a pause) is not what this run was asked
  // to serve.
  auto second = load_registry_entry(canonical, origin, connection_id);
  if (!second) return fail(at_step(second.error(), "load_local_enrollment, under the worker lock"));
  // The whole raw entry is compared, so a change to a member this run never reads also stops it.
  // The credential is compared separately because it is not part of `raw`.
  if (!json_equal(first->entry.raw, second->entry.raw) || first->token != second->token) {
    return fail(
        invalid_data("registry entry: it or its credential changed while the worker lock "
                     "was taken",
                     "load_local_enrollment"));
  }
  Settings settings = default_agent_settings(second->entry.config);

  // The position of each value is part of the binding: reordering or adding one changes the digest
  // for every existing enrollment.
  StateJson bound = StateJson::array();
  bound.push_back(std::string(origin));
  bound.push_back(std::string(connection_id));
  bound.push_back(second->entry.config.sender_id);
  bound.push_back(second->entry.config.topic_id);

  // Settings and binding are computed above because the second load's token and entry are moved
  // out here. The lock moves in as well, so it lasts as long as the context.
  RunContext context{
      canonical,
      std::move(root).value(),
      std::move(second->token),
      managed_checkout_path(canonical, agent_id),
      json_digest(bound),
      std::string(origin),
      std::string(connection_id),
      std::move(second->entry),
      std::move(settings),
      std::move(lock).value(),
  };
  return context;
}

RunResult<void> check_entry_for_run(const RunContext& context) {
  const ManagedConfig& entry = context.entry.config;
  if (entry.sender_id.empty() || entry.topic_id.empty()) {
    return fail(RunError(kIncompleteEnrollment));
  }
  if (entry.harness != "codex" && entry.harness != "jcode") {
    return fail(RunError(kUnsupportedHarness));
  }
  // Write access is refused with the same text as an unknown harness, so the stop line does not
  // tell the two apart.
  if (entry.workspace_access == "read-write") return fail(RunError(kUnsupportedHarness));
  if (context.settings.context_messages != 0) return fail(RunError(kBoundedHistory));
  return {};
}

std::optional<RunIdentifiers> check_enrollment_ids(std::string_view sender,
                                                   std::string_view connection_id,
                                                   std::string_view topic,
                                                   std::string_view agent_id,
                                                   std::string_view checkout_path) {
  if (!ipc::is_prefixed_hex_id(sender, "usr_") ||
      !ipc::is_prefixed_hex_id(connection_id, "agtc_") ||
      !ipc::is_prefixed_hex_id(topic, "topic_")) {
    return std::nullopt;
  }
  if (!is_agent_slug(agent_id, kAgentIdMaxBytes)) return std::nullopt;
  if (!is_absolute_path(checkout_path) || checkout_path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = checkout_path;
  std::string_view last;
  // Empty pieces are skipped and ".." is refused anywhere. For "/srv//a" the pieces are "", "srv",
  // "" and "a", which leaves `last` as "a".
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (piece == "..") return std::nullopt;
    if (!piece.empty()) last = piece;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // The path must end in a real name: "/" leaves `last` empty, "/srv/." leaves ".", and "/srv/a/"
  // is caught by its final slash. A non-empty `last` also means back() has a character to read.
  if (last.empty() || last == "." || checkout_path.back() == '/') return std::nullopt;
  return RunIdentifiers{std::string(sender), std::string(connection_id), std::string(topic),
                        std::string(agent_id), std::string(checkout_path)};
}

}  // namespace brackwen::worker
