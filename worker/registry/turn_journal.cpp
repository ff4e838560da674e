/*
 * Keeps the record of which turns an Agent has finished and how far the current one has come. A
 * turn is begun, given its reply, advanced to the acknowledged stage and completed; it may also be
 * advanced straight from the start when it ends without a reply. The single pending slot holds the
 * turn's event, scope and stage, and completion turns it into a higher completed number and, if a
 * session was kept, an entry in the sessions map. Later turns of the same scope look that entry up
 * to resume.
 */
#include "worker/registry/turn_journal.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "local-ipc/sha256.h"
#include "local-ipc/unicode_class.h"
#include "local-ipc/utf8.h"
#include "worker/registry/state_write.h"

namespace brackwen::worker {
namespace {

constexpr std::string_view kEllipsis = "\u2026";

IoError invalid_journal(std::string_view message = "invalid turn journal") {
  return IoError::fixed(IoKind::kInvalidData, message);
}

// Keeps the reader's message but reports kOther, so a member of the wrong type can be told from a
// journal that reads well and breaks a rule, which is kInvalidData.
IoError reader_error(const Error& error) { return IoError::fixed(IoKind::kOther, error.message); }

// The first `count` characters of well-formed UTF-8 `text`.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t seen = 0; seen < count && pos < text.size(); ++seen) {
    const unsigned char lead = static_cast<unsigned char>(text[pos]);
    // The lead byte alone gives the length, for example 0xE2 means three bytes. This holds only
    // for text already validated, as record_turn_session does by decoding it first.
    pos += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  return std::string(text.substr(0, pos));
}

}  // namespace

IoResult<Journal> load_journal(const StateRoot& root, std::string_view id,
                               std::string_view binding) {
  // A malformed binding is the caller's mistake and is reported as invalid input before any file
  // is touched.
  if (!journal::is_hex_digest(binding)) {
    return fail(IoError::fixed(IoKind::kInvalidInput, "invalid journal binding"));
  }
  auto name = agent_state_file_name(id, "native-job");
  if (!name) return fail(std::move(name).error());
  auto legacy_name = agent_state_file_name(id, "job");
  if (!legacy_name) return fail(std::move(legacy_name).error());

  // Without a legacy file this stays at its defaults, and the checks below run on it all the same.
  journal::LegacyJob legacy;
  auto legacy_value = read_state_json(root.dir(), *legacy_name);
  if (!legacy_value) return fail(std::move(legacy_value).error());
  if (legacy_value->has_value()) {
    if (!(*legacy_value)->is_object()) return fail(invalid_journal());
    auto read = journal::legacy_job_from_value(**legacy_value);
    if (!read) return fail(reader_error(read.error()));
    legacy = std::move(read).value();
  }
  // Checked at every load: a journal that exists beside a busy legacy job
  // would answer the legacy turn's event a second time.
  if (journal::is_busy(legacy)) return fail(invalid_journal(journal::kLegacyBusyMessage));
  if (!journal::is_commit_id_or_empty(legacy.base) || legacy.completed < 0) {
    return fail(invalid_journal());
  }

  Journal loaded{{}, std::move(*name)};
  auto value = read_state_json(root.dir(), loaded.file_name);
  if (!value) return fail(std::move(value).error());
  // The first load carries over the legacy base and count, so numbering goes on: after a legacy
  // count of 7 the next turn needs a sequence of at least 8.
  if (!value->has_value()) {
    loaded.record.binding = std::string(binding);
    loaded.record.base = legacy.base;
    loaded.record.completed = legacy.completed;
    return loaded;
  }
  auto record = journal::journal_record_from_value(**value);
  if (!record) return fail(reader_error(record.error()));
  // The legacy count is passed in as a lower bound, so a journal at 7 beside a legacy file at 9 is
  // refused.
  if (!journal::check_journal(*record, binding, legacy.completed)) return fail(invalid_journal());
  loaded.record = std::move(record).value();
  return loaded;
}

IoResult<void> write_journal(const Journal& journal, const StateRoot& root) {
  auto text = journal::write_journal_record(journal.record);
  if (!text) return fail(invalid_journal("turn journal does not serialise"));
  // No deadline is given, so there is none to miss, and only an error needs passing on.
  auto written = write_state_bytes(root.dir(), journal.file_name, *text, std::nullopt);
  if (!written) return fail(std::move(written).error());
  return {};
}

IoResult<void> begin_journal_turn(Journal& journal, json::JsonValue event, std::string scope,
                                  std::optional<journal::ModelSession> model_session) {
  // One arm of the conditional is a temporary, so the result is a copy whose life the reference
  // extends to the end of the function. A missing member or an event that is no object gives null,
  // which the next test refuses.
  const json::Json& sequence = event.get().is_object() && event.get().contains("sequence")
                                   ? event.get()["sequence"]
                                   : json::Json();
  // The library counts unsigned values as integers too, so one above INT64_MAX must be stopped
  // here before the conversion below would change it. A fraction such as 5.0 is refused as well.
  if (!sequence.is_number_integer() ||
      (sequence.is_number_unsigned() &&
       sequence.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    return fail(invalid_journal());
  }
  const std::int64_t number = sequence.get<std::int64_t>();
  journal::Record& record = journal.record;
  // Only one turn can be pending. Numbers must rise but may skip: after 4, both 5 and 9 are
  // accepted, while a repeated 4 is not.
  if (record.pending || number <= record.completed || !journal::is_hex_digest(scope)) {
    return fail(invalid_journal());
  }
  record.pending = journal::Pending{std::move(event), number, std::move(scope),
                                    std::move(model_session), journal::Started{}};
  return {};
}

IoResult<void> record_turn_session(Journal& journal, std::string_view text,
                                   std::optional<std::string> session) {
  auto& pending = journal.record.pending;
  if (!pending || !std::holds_alternative<journal::Started>(pending->stage)) {
    return fail(invalid_journal());
  }
  // Decoding serves twice: it proves the text well-formed, which first_characters relies on, and
  // it gives the length in characters.
  const auto characters = ipc::decode_utf8(text);
  if (!characters || text.find('\0') != std::string_view::npos ||
      ipc::trim_white_space(text).empty()) {
    return fail(invalid_journal());
  }
  journal::Ready ready;
  if (characters->size() <= journal::kMaxReadyTextChars) {
    ready.text = std::string(text);
    // An unacceptable session id is left out without an error, so the reply is still recorded and
    // the turn only loses the chance to be resumed.
    if (session && is_native_session_id(*session)) ready.session = std::move(session);
  } else {
    // A cut reply no longer matches what the session produced, so the
    // session is not kept with it.
    ready.text = first_characters(text, journal::kMaxReadyTextChars - 1);
    ready.text.append(kEllipsis);
  }
  // The stage is replaced only after all checks, so a refused reply leaves the turn started and it
  // can be recorded again.
  pending->stage = std::move(ready);
  return {};
}

IoResult<void> advance_journal_stage(Journal& journal, bool keep_session) {
  auto& pending = journal.record.pending;
  if (!pending) return fail(invalid_journal());
  // This stays empty when the caller declines the session, when the turn never got a reply, or
  // when the reply came without a usable session. Calling again on an acknowledged turn with
  // keep_session set preserves its session.
  std::optional<std::string> kept;
  if (keep_session) {
    if (auto* ready = std::get_if<journal::Ready>(&pending->stage)) kept = ready->session;
    if (auto* ack = std::get_if<journal::Ack>(&pending->stage)) kept = ack->session;
  }
  // The stored session of the scope goes now and not at completion, so a lookup made in between
  // cannot resume a conversation that this turn has left behind.
  if (!kept) journal.record.sessions.erase(pending->scope);
  pending->stage = journal::Ack{std::move(kept)};
  return {};
}

IoResult<void> complete_journal_turn(Journal& journal) {
  journal::Record& record = journal.record;
  if (!record.pending || !std::holds_alternative<journal::Ack>(record.pending->stage)) {
    return fail(invalid_journal());
  }
  // The turn is moved out before the slot is cleared, because reset() destroys what it holds and
  // the fields are still needed below.
  journal::Pending done = std::move(*record.pending);
  record.pending.reset();
  record.completed = done.sequence;
  auto& session = std::get<journal::Ack>(done.stage).session;
  // Nothing has to be removed here, since advancing without a session already erased the entry of
  // this scope.
  if (!session) return {};
  auto& sessions = record.sessions;
  // A scope that already has an entry is replaced in place and needs no room, so only a new scope
  // in a full map evicts another.
  if (sessions.size() >= journal::kMaxJournalSessions && !sessions.contains(done.scope)) {
    // The least recently confirmed goes; among equals the first by name.
    auto oldest = sessions.begin();
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
      if (it->second.confirmed < oldest->second.confirmed) oldest = it;
    }
    sessions.erase(oldest);
  }
  // The turn's sequence becomes the confirmation number, which is what the eviction above
  // compares.
  sessions.insert_or_assign(done.scope, journal::Session{std::move(*session), done.sequence,
                                                         std::move(done.model_session)});
  return {};
}

std::optional<std::string> find_resumable_session(
    const Journal& journal, std::string_view scope,
    const std::optional<journal::ModelSession>& model_session) {
  const auto found = journal.record.sessions.find(std::string(scope));
  if (found == journal.record.sessions.end()) return std::nullopt;
  // A native session is handed back only under the model session it was stored with; otherwise the
  // caller gets none, as for an unknown scope.
  if (found->second.model_session != model_session) return std::nullopt;
  return found->second.native;
}

journal::ModelSession model_session_for_scope(const Journal& journal, std::string_view scope,
                                              std::string_view provider, std::int64_t number) {
  const auto found = journal.record.sessions.find(std::string(scope));
  // For a matching provider the stored value is reused and the number is ignored. The result of
  // this function is not saved here; it enters the journal only through a turn that is begun with
  // it and completed.
  if (found != journal.record.sessions.end() && found->second.model_session &&
      found->second.model_session->provider == provider) {
    return *found->second.model_session;
  }
  std::string seed(scope);
  // The NUL keeps the parts distinct: without it, scope "ab" with provider "c" would give the same
  // seed as "a" with "bc".
  seed.push_back('\0');
  seed.append(provider);
  seed.push_back('\0');
  seed.append(std::to_string(number));
  return journal::ModelSession{std::string(provider), ipc::sha256_hex(seed)};
}

}  // namespace brackwen::worker
