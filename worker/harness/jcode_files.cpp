/*
 * Handles the files around a jcode turn: the private turn directory, the configuration text, the
 * binding kept in the session directory, and a session's snapshot with its journal. A saved
 * session is written out with restore_saved_session and a new one taken in with read_new_session;
 * both apply the same checks of identifier and credentials and drop the same path fields. Errors
 * tell the areas apart: kIsolation for directories and private files, kInvalidState for the
 * binding, kInvalidSession for a session that is missing or unacceptable.
 */
#include "worker/harness/jcode_files.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "llm/white_space.h"
#include "local-ipc/platform/checked_dir.h"
#include "local-ipc/platform/fd_io.h"
#include "local-ipc/platform/remove_tree.h"
#include "local-ipc/utf8.h"
#include "worker/registry/state_root.h"
#include "worker/registry/state_write.h"
#include "worker/registry/text_rules.h"
#include "worker/registry/turn_journal.h"

namespace brackwen::worker::harness {

namespace {

using OrderedJson = json::Json;

constexpr auto kRemoveRetryEvery = std::chrono::milliseconds(20);
// With a pause of 20 ms between attempts this allows at most about 250 of them.
constexpr auto kRemoveRetryFor = std::chrono::seconds(5);
constexpr std::string_view kBindingName = "binding.json";

// Conditions that can pass by themselves. ENOTEMPTY, for example, arises when an entry appears in
// a directory between emptying it and removing it.
bool is_retryable(const ipc::IoError& error) {
  return error.os_error == EACCES || error.os_error == EBUSY || error.os_error == ENOTEMPTY ||
         error.os_error == EPERM;
}

// Equality alone is not enough: the identifier must also have the form of a session token, since
// it serves as a file name.
bool is_snapshot_of(const OrderedJson& snapshot, std::string_view id) {
  if (!snapshot.is_object()) return false;
  const auto it = snapshot.find("id");
  return it != snapshot.end() && it->is_string() &&
         is_session_token(it->get_ref<const std::string&>()) &&
         it->get_ref<const std::string&>() == id;
}

// A kept session carries no private path of the turn and is not a debug
// session.
bool sanitize_session_meta(OrderedJson& meta) {
  if (!meta.is_object()) return false;
  // A missing "is_debug" or a plain false passes; true, null or a value of another type refuses
  // the session.
  if (const auto it = meta.find("is_debug");
      it != meta.end() && !(it->is_boolean() && !it->get<bool>())) {
    return false;
  }
  meta.erase("working_dir");
  meta.erase("original_working_dir");
  return true;
}

// The snapshot holds these fields at its top level, a journal entry under "meta", which every
// entry must have. Works in place, so after a false result some values may already be changed and
// must not be used.
bool sanitize_session(OrderedJson& snapshot, std::vector<OrderedJson>& journal) {
  if (!sanitize_session_meta(snapshot)) return false;
  for (OrderedJson& entry : journal) {
    if (!entry.is_object()) return false;
    const auto meta = entry.find("meta");
    if (meta == entry.end() || !sanitize_session_meta(*meta)) return false;
  }
  return true;
}

// Joins the text parts without a separator and skips everything else: "a", an image part and "b"
// give "ab". The caller has made sure that `content` is an array.
std::string message_text(const OrderedJson& content) {
  std::string text;
  for (const OrderedJson& part : content) {
    if (!part.is_object()) continue;
    const auto type = part.find("type");
    const auto body = part.find("text");
    if (type != part.end() && type->is_string() && *type == "text" && body != part.end() &&
        body->is_string()) {
      text += body->get_ref<const std::string&>();
    }
  }
  return text;
}

bool message_matches(const OrderedJson& message, std::string_view role, std::string_view expected) {
  if (!message.is_object()) return false;
  const auto found_role = message.find("role");
  if (found_role == message.end() || !found_role->is_string() || *found_role != role) return false;
  const auto content = message.find("content");
  if (content == message.end() || !content->is_array()) return false;
  // White space at either end is ignored on both sides; inside the text every character counts.
  return llm::trim_white_space(message_text(*content)) == llm::trim_white_space(expected);
}

// A message that is not an object counts as visible on purpose of the final check: it keeps its
// place in the list and then fails to match, instead of being passed over.
bool is_visible(const OrderedJson& message) {
  if (!message.is_object()) return true;
  const auto role = message.find("display_role");
  return role == message.end() || role->is_null();
}

// Reads one JSON document per line; a single bad line refuses the whole journal. Empty input gives
// an empty list, which is how a session without a journal file gets through.
Result<std::vector<OrderedJson>, HarnessError> parse_journal(std::string_view bytes) {
  if (!ipc::is_valid_utf8(bytes)) return fail(HarnessError::kInvalidSession);
  std::vector<OrderedJson> entries;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    // Drops the line with its line feed, or all that is left when none follows. For "{}\n{}" the
    // first pass removes 3 bytes and the second the remaining 2, so the final line feed is
    // optional.
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto value = parse_state_document(line);
    if (!value) return fail(HarnessError::kInvalidSession);
    entries.push_back(std::move(*value));
  }
  return entries;
}

}  // namespace

// Reports success only after the bytes are written and synced. A failure midway does not remove
// what was already written.
Result<void, HarnessError> write_private_file(const ipc::PrivateDir& dir, std::string_view name,
                                              std::string_view bytes) {
  auto file = ipc::open_in_private_dir(dir, std::string(name), ipc::kOpenReadWrite, true,
                                       ipc::OwnerMode::kFile);
  if (!file || !ipc::write_all(file->get(), bytes) || !ipc::sync_file(file->get())) {
    return fail(HarnessError::kIsolation);
  }
  return {};
}

Result<void, HarnessError> create_jcode_turn_dir(const ipc::PrivateDir& session_dir) {
  const std::string name(kTurnDirName);
  auto kind = ipc::examine_entry(std::filesystem::path(session_dir.path()) / name);
  if (!kind) return fail(HarnessError::kIsolation);
  // Whatever an earlier turn left is removed first, so that the new directory starts empty. If the
  // removal is refused, its error is returned and nothing is created.
  if (*kind != ipc::EntryKind::kAbsent) {
    if (auto removed = remove_jcode_turn_dir(session_dir); !removed) return removed;
  }
  if (!ipc::create_private_subdir(session_dir, name)) return fail(HarnessError::kIsolation);
  return {};
}

Result<void, HarnessError> remove_jcode_turn_dir(const ipc::PrivateDir& session_dir) {
  // Only a private directory of ours is removed; anything else stays as it
  // is.
  const std::filesystem::path path = std::filesystem::path(session_dir.path()) / kTurnDirName;
  auto kind = ipc::examine_entry(path);
  if (!kind) return fail(HarnessError::kIsolation);
  // An absent directory is a success, so removing twice does no harm.
  if (*kind == ipc::EntryKind::kAbsent) return {};
  if (!ipc::open_existing_private_dir(path)) return fail(HarnessError::kIsolation);
  // The steady clock keeps the limit right when the system time is changed.
  const auto until = std::chrono::steady_clock::now() + kRemoveRetryFor;
  for (;;) {
    auto removed = ipc::remove_tree_at(session_dir.fd(), kTurnDirName);
    // Not found counts as done: the goal is that the tree is gone, whoever removed it.
    if (removed || removed.error().kind == ipc::IoKind::kNotFound) break;
    // The deadline is tested after an attempt, so at least one is made. An error that waiting
    // cannot cure ends the loop at once.
    if (!is_retryable(removed.error()) || std::chrono::steady_clock::now() >= until) {
      return fail(HarnessError::kIsolation);
    }
    std::this_thread::sleep_for(kRemoveRetryEvery);
  }
  // Makes the removal itself durable; if this fails, the call fails although the tree is gone.
  if (!ipc::sync_private_dir(session_dir)) return fail(HarnessError::kIsolation);
  return {};
}

// The path secret and the model go between quotes without escaping, so neither may contain a
// quote, a backslash or a line feed.
std::string render_jcode_config(ipc::Ipv4Endpoint relay, std::string_view path_secret,
                                std::string_view model) {
  const std::uint32_t a = relay.address;
  const std::string authority = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) +
                                "." + std::to_string((a >> 8) & 0xFF) + "." +
                                std::to_string(a & 0xFF) + ":" + std::to_string(relay.port);
  std::string text = "[features]\nmemory = false\nswarm = false\n\n[providers.";
  text += kProviderProfile;
  text += "]\ntype = \"openai-compatible\"\nauth = \"none\"\nrequires_api_key = false\n";
  text += "base_url = \"http://" + authority + "/" + std::string(path_secret) + "/v1\"\n";
  text += "default_model = \"" + std::string(model) + "\"\n";
  return text;
}

// Ends in one of three ways: an error when the stored binding is unreadable or belongs to other
// directories, a binding without a session when a fresh start is due, or the stored binding with
// the session to continue.
Result<jcode::Binding, HarnessError> read_jcode_binding(
    const ipc::PrivateDir& session_dir, const jcode::Scope& scope,
    const std::optional<std::string>& continue_session) {
  auto stored = read_state_json(session_dir, kBindingName);
  if (!stored) return fail(HarnessError::kInvalidState);
  if (!*stored) {
    // Without a stored binding there is nothing to continue, so the request for it is an error,
    // not a fresh start.
    if (continue_session) return fail(HarnessError::kInvalidSession);
    return jcode::Binding{scope, std::nullopt};
  }
  auto binding = jcode::jcode_binding_from_value(**stored);
  if (!binding) return fail(HarnessError::kInvalidState);
  const auto same_dir = [](const jcode::DirectoryRef& a, const jcode::DirectoryRef& b) {
    // Volume and file index are compared besides the path, so a directory that was replaced by
    // another at the same path does not pass as the same.
    return normalize_path_lexically(a.path) == normalize_path_lexically(b.path) &&
           a.volume == b.volume && a.file_index == b.file_index;
  };
  const jcode::Scope& old = binding->scope;
  // The has_value comparison must precede the dereference: once both sides agree, a workspace in
  // `old` implies one in `scope`.
  if (!same_dir(old.repo, scope.repo) || old.workspace.has_value() != scope.workspace.has_value() ||
      (old.workspace && !same_dir(*old.workspace, *scope.workspace))) {
    return fail(HarnessError::kInvalidState);
  }
  // A change in any of these makes the old session unusable but is no error. It is decided before
  // `continue_session` is looked at, so a caller that asked to continue can get a binding without
  // a session and must check for it.
  if (old.endpoint != scope.endpoint || old.model != scope.model ||
      old.credential_hash != scope.credential_hash ||
      old.prompt_reference_version != scope.prompt_reference_version) {
    return jcode::Binding{scope, std::nullopt};
  }
  if (!continue_session) {
    // Drops the session from the returned value only; the stored file is not touched.
    binding->session.reset();
    return std::move(*binding);
  }
  if (!binding->session || !is_snapshot_of(binding->session->snapshot.get(), *continue_session)) {
    return fail(HarnessError::kInvalidSession);
  }
  return std::move(*binding);
}

Result<void, HarnessError> write_jcode_binding(const ipc::PrivateDir& session_dir,
                                               const jcode::Binding& binding) {
  // Encoded here to measure it: a binding over the cap is refused before anything is written.
  auto text = jcode::write_jcode_binding(binding);
  if (!text || text->size() > kMaxBindingBytes) return fail(HarnessError::kInvalidState);
  auto written = write_jcode_binding_json(session_dir, binding, std::nullopt);
  if (!written || !*written) return fail(HarnessError::kInvalidState);
  return {};
}

Result<SessionFiles, HarnessError> read_new_session(const ipc::PrivateDir& sessions,
                                                    std::string_view id,
                                                    const CredentialList& credentials) {
  const std::string name(id);
  auto snapshot_bytes = ipc::read_file_limited(sessions, name + ".json", kMaxSessionBytes);
  if (!snapshot_bytes) return fail(HarnessError::kInvalidSession);
  std::string journal_bytes;
  // Both files share one budget: a snapshot that takes all but 1000 bytes of kMaxSessionBytes
  // leaves the journal 1000.
  auto journal_read = ipc::read_file_limited(sessions, name + ".journal.jsonl",
                                             kMaxSessionBytes - snapshot_bytes->size());
  if (journal_read) {
    journal_bytes = std::move(*journal_read);
  } else if (journal_read.error().kind != ipc::IoKind::kNotFound) {
    return fail(HarnessError::kInvalidSession);
  }
  auto journal = parse_journal(journal_bytes);
  if (!journal) return fail(journal.error());
  auto snapshot = parse_state_document(*snapshot_bytes);
  if (!snapshot || !is_snapshot_of(*snapshot, id)) return fail(HarnessError::kInvalidSession);
  // Searched before the path fields are dropped, so a credential inside one of them still refuses
  // the session.
  if (holds_credential(*snapshot, credentials)) return fail(HarnessError::kInvalidSession);
  for (const OrderedJson& entry : *journal) {
    if (holds_credential(entry, credentials)) return fail(HarnessError::kInvalidSession);
  }
  if (!sanitize_session(*snapshot, *journal)) return fail(HarnessError::kInvalidSession);
  SessionFiles files{json::JsonValue(std::move(*snapshot)), {}};
  for (OrderedJson& entry : *journal) files.journal.emplace_back(std::move(entry));
  return files;
}

Result<void, HarnessError> restore_saved_session(const jcode::SavedSession& saved,
                                                 const ipc::PrivateDir& sessions,
                                                 std::string_view id,
                                                 const CredentialList& credentials) {
  // Works on copies, because sanitizing changes the values and `saved` must stay as it is.
  OrderedJson snapshot = saved.snapshot.get();
  std::vector<OrderedJson> journal;
  for (const json::JsonValue& entry : saved.journal) journal.push_back(entry.get());
  // Must come before anything is written, as `id` becomes part of both file names.
  if (!is_snapshot_of(snapshot, id)) return fail(HarnessError::kInvalidSession);
  if (holds_credential(snapshot, credentials)) return fail(HarnessError::kInvalidSession);
  for (const OrderedJson& entry : journal) {
    if (holds_credential(entry, credentials)) return fail(HarnessError::kInvalidSession);
  }
  if (!sanitize_session(snapshot, journal)) return fail(HarnessError::kInvalidSession);
  const std::string name(id);
  if (auto written = write_private_file(sessions, name + ".json", snapshot.dump()); !written) {
    return written;
  }
  // No journal file is created for an empty journal; read_new_session accepts its absence.
  if (journal.empty()) return {};
  std::string lines;
  // dump() without an indent puts each entry on one line and escapes line feeds inside strings,
  // which is the form parse_journal reads.
  for (const OrderedJson& entry : journal) lines += entry.dump() + "\n";
  return write_private_file(sessions, name + ".journal.jsonl", lines);
}

// Lines up the visible messages of the snapshot, then those the journal appends, in order, and
// compares the last two. With user, assistant, user, assistant, the third must match `reference`
// and the fourth `reply`; earlier turns are not looked at.
bool session_ends_with_turn(const SessionFiles& session, std::string_view reference,
                            std::string_view reply) {
  const OrderedJson& snapshot = session.snapshot.get();
  if (!snapshot.is_object()) return false;
  const auto messages = snapshot.find("messages");
  if (messages == snapshot.end() || !messages->is_array()) return false;
  // Holds pointers into `session`, which is not changed while they are in use.
  std::vector<const OrderedJson*> visible;
  for (const OrderedJson& message : *messages) {
    if (is_visible(message)) visible.push_back(&message);
  }
  for (const json::JsonValue& entry : session.journal) {
    const OrderedJson& value = entry.get();
    // Entries that append no messages are passed over; they do not make the session fail.
    if (!value.is_object()) continue;
    const auto appended = value.find("append_messages");
    if (appended == value.end() || !appended->is_array()) continue;
    for (const OrderedJson& message : *appended) {
      if (is_visible(message)) visible.push_back(&message);
    }
  }
  // Also protects the index below: the size is unsigned, so size() - 2 would wrap around for fewer
  // than two messages.
  if (visible.size() < 2) return false;
  return message_matches(*visible[visible.size() - 2], "user", reference) &&
         message_matches(*visible.back(), "assistant", reply);
}

}  // namespace brackwen::worker::harness
