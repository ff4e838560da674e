// The turn journal of one managed Agent ("managed-{id}.native-job.json") and
// the narrow reading of the legacy job that a fresh journal starts from: value
// readers over a state document, the exact writer and the one check of a
// stored journal's invariants.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "local-ipc/base/result.h"
#include "local-ipc/json/json_reader.h"
#include "local-ipc/json/json_value.h"

namespace brackwen::worker::journal {

struct ModelSession {
  std::string provider;  // hex digest
  std::string state;     // hex digest

  bool operator==(const ModelSession&) const = default;
};

struct Started {
  bool operator==(const Started&) const = default;
};
struct Ready {
  std::string text;
  std::optional<std::string> session;

  bool operator==(const Ready&) const = default;
};
struct Ack {
  std::optional<std::string> session;

  bool operator==(const Ack&) const = default;
};
using Stage = std::variant<Started, Ready, Ack>;

struct Pending {
  json::JsonValue event;
  std::int64_t sequence = 0;
  std::string scope;
  std::optional<ModelSession> model_session;
  Stage stage;

  bool operator==(const Pending&) const = default;
};

struct Session {
  std::string native;
  std::int64_t confirmed = 0;
  std::optional<ModelSession> model_session;

  bool operator==(const Session&) const = default;
};

struct Record {
  std::string binding;
  std::string base;
  std::int64_t completed = 0;
  std::optional<Pending> pending;
  std::map<std::string, Session> sessions;  // by scope digest

  bool operator==(const Record&) const = default;
};

struct LegacyTopic {
  std::vector<std::string> candidates;
  std::string reply;

  bool operator==(const LegacyTopic&) const = default;
};

struct LegacyJob {
  std::string base;
  std::int64_t completed = 0;
  std::optional<json::JsonValue> pending;
  std::string reply;
  bool write_started = false;
  std::optional<LegacyTopic> topic_sync;

  bool operator==(const LegacyJob&) const = default;
};

inline constexpr std::size_t kMaxJournalSessions = 128;
inline constexpr std::size_t kMaxReadyTextChars = 9500;
inline constexpr std::string_view kLegacyBusyMessage =
    "legacy Worker has a pending or unconfirmed turn";

// Readers from a parsed state document (`json::parse_state_document`), so
// members arrive in ascending byte order and no name is repeated.
Result<Record, Error> journal_record_from_value(const json::Json& value);
Result<Pending, Error> pending_turn_from_value(const json::Json& value);
Result<Stage, Error> stage_from_value(const json::Json& value);
Result<std::map<std::string, Session>, Error> journal_sessions_from_value(const json::Json& value);
Result<Session, Error> journal_session_from_value(const json::Json& value);
Result<ModelSession, Error> model_session_from_value(const json::Json& value);

Result<LegacyJob, Error> legacy_job_from_value(const json::Json& value);
Result<LegacyTopic, Error> legacy_topic_from_value(const json::Json& value);

// A legacy job with a turn under way: the journal may not start from it.
bool is_busy(const LegacyJob& job);

// The journal's compact text, keys in their fixed order, `sessions` and the
// objects inside `event` sorted by name. Fails only on text that is not UTF-8.
Result<std::string, Error> write_journal_record(const Record& record);

// 64 characters, each a digit or a lower-case a to f.
bool is_hex_digest(std::string_view text);
// Empty, or 40 or 64 lower-case hex characters.
bool is_commit_id_or_empty(std::string_view text);
// 1 to 128 ASCII letters, digits, "-" and "_", a letter or digit first.
bool is_session_token(std::string_view text);
// A session token other than the nil UUID.
bool is_native_session_id(std::string_view text);
// Not empty after trimming white space, no NUL, at most 9500 characters.
bool is_ready_text(std::string_view text);

// The invariants of a stored journal opened for `binding`, after a legacy job
// whose `completed` is `legacy_completed` (0 without one). The error (code
// "invalid_data") names the first broken rule.
Result<void, Error> check_journal(const Record& record, std::string_view binding,
                                  std::int64_t legacy_completed);

}  // namespace brackwen::worker::journal
