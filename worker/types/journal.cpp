/*
 * Turns parsed JSON into turn journal records and legacy jobs, writes a record back as compact
 * text, and checks a record's invariants. The readers nest: the record reader hands its pending
 * turn and sessions to their own readers, and a stage is read by its tag first and its remaining
 * fields second. Reading settles only shape and type, so a record with a negative count or a
 * malformed digest still reads and still writes; check_journal is the separate step that refuses
 * it, and the caller has to run it. Nothing is kept between calls.
 */
#include "worker/types/journal.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "local-ipc/json/json_writer.h"
#include "local-ipc/json/struct_reader.h"
#include "local-ipc/unicode_class.h"
#include "local-ipc/utf8.h"

namespace brackwen::worker::journal {
namespace {

constexpr std::size_t kSessionTokenMaxLength = 128;
constexpr std::string_view kNilUuid = "00000000-0000-0000-0000-000000000000";

using json::Field;
using json::Json;
using json::Presence;
using json::StructShape;

// The flag set to true makes read_struct refuse undeclared members. The two legacy shapes pass
// false, so a legacy job's other members are skipped, though an array with too many elements is
// refused for them as well.
constexpr StructShape kRecordShape{"Record", true};
constexpr StructShape kPendingShape{"Pending", true};
constexpr StructShape kSessionShape{"Session", true};
constexpr StructShape kModelSessionShape{"ModelSession", true};
constexpr StructShape kLegacyJobShape{"LegacyJob", false};
constexpr StructShape kLegacyTopicShape{"LegacyTopic", false};

// The position is the tag number that stage_tag returns and both stage_rest functions branch on: 0
// started, 1 ready, 2 ack. Reordering the names without those branches would read one stage as
// another.
constexpr std::string_view kStageTags[] = {"started", "ready", "ack"};

auto optional_model_session(std::optional<ModelSession>& out) {
  return json::into(out, model_session_from_value);
}

// Null becomes an empty optional, while "" stays a present, empty string, which stage_ok later
// refuses as a session id.
Result<std::optional<std::string>, Error> session_value(const Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto text = json::string_value(value);
  if (!text.ok()) return fail(std::move(text).error());
  return std::optional<std::string>(std::move(text).value());
}

// The members of a stage object other than its tag, read against the
// variant's own fields.
Result<Stage, Error> stage_rest_from_object(const Json& value, std::size_t tag) {
  // Returns before looking at the members, so {"type":"started","x":1} reads as started and x is
  // dropped. The array form refuses such an extra.
  if (tag == 0) return Stage(Started{});
  Ready ready;
  Ack ack;
  // seen_text also tells a missing text from an empty one, since both leave ready.text empty.
  bool seen_text = false, seen_session = false;
  const std::string_view ready_fields[] = {"text", "session"};
  const std::string_view ack_fields[] = {"session"};
  for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
    // The tag was already read by stage_from_value and would otherwise be refused as unknown.
    if (name == "type") continue;
    // Both remaining tags have a session, so one branch serves them and the tag picks the target.
    if (name == "session") {
      if (seen_session) return fail(json::duplicate_field(name));
      seen_session = true;
      auto session = session_value(member);
      if (!session.ok()) return fail(std::move(session).error());
      (tag == 1 ? ready.session : ack.session) = std::move(session).value();
    } else if (name == "text" && tag == 1) {
      if (seen_text) return fail(json::duplicate_field(name));
      seen_text = true;
      auto text = json::string_value(member);
      if (!text.ok()) return fail(std::move(text).error());
      ready.text = std::move(text).value();
    } else if (tag == 1) {
      return fail(json::unknown_field(name, ready_fields));
    } else {
      // A text member under ack ends up here too, as the branch above takes it for ready only.
      return fail(json::unknown_field(name, ack_fields));
    }
  }
  // Only text is required in object form: {"type":"ready","text":"hi"} gives a ready stage without
  // a session.
  if (tag == 1) {
    if (!seen_text) return fail(json::missing_field("text"));
    return Stage(std::move(ready));
  }
  return Stage(std::move(ack));
}

// Needs at least the tag in items, or size() - 1 would wrap around; stage_from_value turns an
// empty array away first. rest counts what follows the tag, so ["ready","hi"] has a rest of 1, and
// that is the length the errors report.
Result<Stage, Error> stage_rest_from_array(const Json::array_t& items, std::size_t tag) {
  const std::size_t rest = items.size() - 1;
  switch (tag) {
    case 0:
      if (rest != 0) return fail(json::invalid_length(rest, "0 elements in sequence"));
      return Stage(Started{});
    case 1: {
      // Must come before items[1] and items[2] are indexed. Unlike the object form, the session
      // has to be present, if only as null.
      if (rest < 2) {
        return fail(json::invalid_length(rest, "struct variant Stage::Ready with 2 elements"));
      }
      auto text = json::string_value(items[1]);
      if (!text.ok()) return fail(std::move(text).error());
      auto session = session_value(items[2]);
      if (!session.ok()) return fail(std::move(session).error());
      // Tested after the values, so in ["ready",1,null,0] the wrong type of 1 is reported, not the
      // length.
      if (rest > 2) return fail(json::invalid_length(rest, "2 elements in sequence"));
      return Stage(Ready{std::move(text).value(), std::move(session).value()});
    }
    // Stands for ack, the one tag left.
    default: {
      if (rest < 1) {
        return fail(json::invalid_length(0, "struct variant Stage::Ack with 1 element"));
      }
      auto session = session_value(items[1]);
      if (!session.ok()) return fail(std::move(session).error());
      if (rest > 1) return fail(json::invalid_length(rest, "1 element in sequence"));
      return Stage(Ack{std::move(session).value()});
    }
  }
}

// The match is exact, so "Ready" is an unknown variant.
Result<std::size_t, Error> stage_tag(const Json& tag) {
  if (!tag.is_string()) return fail(json::invalid_type(tag, "variant identifier"));
  const auto& name = tag.get_ref<const std::string&>();
  for (std::size_t i = 0; i < std::size(kStageTags); ++i) {
    if (kStageTags[i] == name) return i;
  }
  return fail(json::unknown_variant(name, kStageTags));
}

Result<void, Error> append_string(std::string& out, std::string_view text) {
  return json::append_json_string(out, text);
}

// ok carries the first failure through the whole write. Once it is set no more strings are
// appended, while the punctuation still is; out is then incomplete, and write_journal_record
// returns the error instead of it.
void append_model_session(std::string& out, const ModelSession& session, Result<void, Error>& ok) {
  out += R"({"provider":)";
  if (ok.ok()) ok = append_string(out, session.provider);
  out += R"(,"state":)";
  if (ok.ok()) ok = append_string(out, session.state);
  out += '}';
}

// An absent session is written as null, not left out.
void append_optional_session(std::string& out, const std::optional<std::string>& session,
                             Result<void, Error>& ok) {
  if (!session) {
    out += "null";
  } else if (ok.ok()) {
    ok = append_string(out, *session);
  }
}

// The object form is written whatever form was read: ["ready","hi",null] comes back as
// {"type":"ready","text":"hi","session":null}.
void append_stage(std::string& out, const Stage& stage, Result<void, Error>& ok) {
  if (std::holds_alternative<Started>(stage)) {
    out += R"({"type":"started"})";
  } else if (const auto* ready = std::get_if<Ready>(&stage)) {
    out += R"({"type":"ready","text":)";
    if (ok.ok()) ok = append_string(out, ready->text);
    out += R"(,"session":)";
    append_optional_session(out, ready->session, ok);
    out += '}';
  } else {
    out += R"({"type":"ack","session":)";
    append_optional_session(out, std::get<Ack>(stage).session, ok);
    out += '}';
  }
}

// True for empty text, so callers test the length themselves.
bool is_lower_hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An absent model session passes; a present one needs both digests.
bool model_session_ok(const std::optional<ModelSession>& session) {
  return !session || (is_hex_digest(session->provider) && is_hex_digest(session->state));
}

Error broken(std::string_view rule) {
  return Error{"invalid_data", fmt::format("turn journal: {}", rule)};
}

bool stage_ok(const Stage& stage) {
  if (const auto* ready = std::get_if<Ready>(&stage)) {
    return is_ready_text(ready->text) && (!ready->session || is_native_session_id(*ready->session));
  }
  if (const auto* ack = std::get_if<Ack>(&stage)) {
    return !ack->session || is_native_session_id(*ack->session);
  }
  return true;
}

// Requires an integer: a sequence written as 5.0 does not match 5.
bool event_matches(const Json& event, std::int64_t sequence) {
  if (!event.is_object()) return false;
  const auto found = event.find("sequence");
  if (found == event.end() || !found->is_number_integer()) return false;
  if (found->is_number_unsigned()) {
    // nlohmann keeps unsigned and signed integers apart. The sign test has to precede the cast,
    // because -1 cast to unsigned is 18446744073709551615 and would equal an event holding that
    // number.
    return sequence >= 0 && found->get<std::uint64_t>() == static_cast<std::uint64_t>(sequence);
  }
  return found->get<std::int64_t>() == sequence;
}

}  // namespace

Result<ModelSession, Error> model_session_from_value(const Json& value) {
  ModelSession session;
  // The order of the fields is also their position in array form: ["p","q"] gives provider p and
  // state q.
  const Field fields[] = {
      {"provider", Presence::kRequired, json::into(session.provider, json::string_value)},
      {"state", Presence::kRequired, json::into(session.state, json::string_value)},
  };
  BRACKWEN_TRY(json::read_struct(value, kModelSessionShape, fields));
  return session;
}

// The model session may be missing in array form as well, so ["native-1",4] is a whole session.
// The range of confirmed is left to check_journal.
Result<Session, Error> journal_session_from_value(const Json& value) {
  Session session;
  const Field fields[] = {
      {"native", Presence::kRequired, json::into(session.native, json::string_value)},
      {"confirmed", Presence::kRequired, json::into(session.confirmed, json::i64_value)},
      {"model_session", Presence::kOptionalDefaulted,
       optional_model_session(session.model_session)},
  };
  BRACKWEN_TRY(json::read_struct(value, kSessionShape, fields));
  return session;
}

// Takes an object only; unlike the structs, the map has no array form.
Result<std::map<std::string, Session>, Error> journal_sessions_from_value(const Json& value) {
  return json::mapping_of(journal_session_from_value)(value);
}

// The tag is the member "type" of an object or the first element of an array. {} and [] both fail
// as a missing type, and a bare "started" is refused as the wrong kind of value.
Result<Stage, Error> stage_from_value(const Json& value) {
  if (value.is_object()) {
    const auto tag_member = value.find("type");
    if (tag_member == value.end()) return fail(json::missing_field("type"));
    auto tag = stage_tag(*tag_member);
    if (!tag.ok()) return fail(std::move(tag).error());
    return stage_rest_from_object(value, *tag);
  }
  if (value.is_array()) {
    const auto& items = value.get_ref<const Json::array_t&>();
    if (items.empty()) return fail(json::missing_field("type"));
    auto tag = stage_tag(items[0]);
    if (!tag.ok()) return fail(std::move(tag).error());
    return stage_rest_from_array(items, *tag);
  }
  return fail(json::invalid_type(value, "internally tagged enum Stage"));
}

// The event is kept as any JSON value, even null; that it is an object with the same sequence is
// tested in check_journal.
Result<Pending, Error> pending_turn_from_value(const Json& value) {
  Pending pending;
  const Field fields[] = {
      {"event", Presence::kRequired, json::into(pending.event, json::any_value)},
      {"sequence", Presence::kRequired, json::into(pending.sequence, json::i64_value)},
      {"scope", Presence::kRequired, json::into(pending.scope, json::string_value)},
      {"model_session", Presence::kOptionalDefaulted,
       optional_model_session(pending.model_session)},
      {"stage", Presence::kRequired, json::into(pending.stage, stage_from_value)},
  };
  BRACKWEN_TRY(json::read_struct(value, kPendingShape, fields));
  return pending;
}

Result<Record, Error> journal_record_from_value(const Json& value) {
  Record record;
  // pending may be left out of an object but not out of an array, where five elements are needed:
  // a journal without a turn is [binding, base, 0, null, {}].
  const Field fields[] = {
      {"binding", Presence::kRequired, json::into(record.binding, json::string_value)},
      {"base", Presence::kRequired, json::into(record.base, json::string_value)},
      {"completed", Presence::kRequired, json::into(record.completed, json::i64_value)},
      {"pending", Presence::kOptional, json::into(record.pending, pending_turn_from_value)},
      {"sessions", Presence::kRequired, json::into(record.sessions, journal_sessions_from_value)},
  };
  BRACKWEN_TRY(json::read_struct(value, kRecordShape, fields));
  return record;
}

// A missing member keeps its default, but a null one is an error, as null is neither a sequence
// nor a string.
Result<LegacyTopic, Error> legacy_topic_from_value(const Json& value) {
  LegacyTopic topic;
  const Field fields[] = {
      {"candidates", Presence::kDefaulted,
       json::into(topic.candidates, json::sequence_of(json::string_value))},
      {"reply", Presence::kDefaulted, json::into(topic.reply, json::string_value)},
  };
  BRACKWEN_TRY(json::read_struct(value, kLegacyTopicShape, fields));
  return topic;
}

// Every member may be missing, so {} and [] both read as an idle job. A null pending counts as
// absent, while any other value, even 0 or "", is kept as present and makes the job busy.
Result<LegacyJob, Error> legacy_job_from_value(const Json& value) {
  LegacyJob job;
  const Field fields[] = {
      {"base", Presence::kDefaulted, json::into(job.base, json::string_value)},
      {"completed", Presence::kDefaulted, json::into(job.completed, json::i64_value)},
      {"pending", Presence::kOptionalDefaulted, json::into(job.pending, json::any_value)},
      {"reply", Presence::kDefaulted, json::into(job.reply, json::string_value)},
      {"write_started", Presence::kDefaulted, json::into(job.write_started, json::bool_value)},
      {"topic_sync", Presence::kOptionalDefaulted,
       json::into(job.topic_sync, legacy_topic_from_value)},
  };
  BRACKWEN_TRY(json::read_struct(value, kLegacyJobShape, fields));
  return job;
}

bool is_busy(const LegacyJob& job) {
  if (job.pending || !job.reply.empty() || job.write_started) return true;
  // An empty topic_sync leaves the job idle; it takes a candidate or a reply to make it busy.
  return job.topic_sync && (!job.topic_sync->candidates.empty() || !job.topic_sync->reply.empty());
}

Result<std::string, Error> write_journal_record(const Record& record) {
  std::string out;
  Result<void, Error> ok;
  out += R"({"binding":)";
  ok = append_string(out, record.binding);
  out += R"(,"base":)";
  if (ok.ok()) ok = append_string(out, record.base);
  // Numbers are appended without looking at ok, since formatting them sets no failure.
  out += fmt::format(R"(,"completed":{},"pending":)", record.completed);
  if (!record.pending) {
    out += "null";
  } else {
    const Pending& pending = *record.pending;
    out += R"({"event":)";
    // Sorting the event's members gives events that differ only in member order the same text.
    if (ok.ok()) ok = json::append_sorted_json(out, pending.event.get());
    out += fmt::format(R"(,"sequence":{},"scope":)", pending.sequence);
    if (ok.ok()) ok = append_string(out, pending.scope);
    // An absent model session is left out altogether, unlike pending and a stage's session, which
    // are written as null.
    if (pending.model_session) {
      out += R"(,"model_session":)";
      append_model_session(out, *pending.model_session, ok);
    }
    out += R"(,"stage":)";
    append_stage(out, pending.stage, ok);
    out += '}';
  }
  out += R"(,"sessions":{)";
  bool first = true;
  // std::map iterates in key order, so equal records give equal text.
  for (const auto& [scope, session] : record.sessions) {
    if (!first) out += ',';
    first = false;
    if (ok.ok()) ok = append_string(out, scope);
    out += R"(:{"native":)";
    if (ok.ok()) ok = append_string(out, session.native);
    out += fmt::format(R"(,"confirmed":{})", session.confirmed);
    if (session.model_session) {
      out += R"(,"model_session":)";
      append_model_session(out, *session.model_session, ok);
    }
    out += '}';
  }
  out += "}}";
  // Only here is a failure acted on; the partial text is dropped with it.
  if (!ok.ok()) return fail(std::move(ok).error());
  return out;
}

bool is_hex_digest(std::string_view text) { return text.size() == 64 && is_lower_hex(text); }

bool is_commit_id_or_empty(std::string_view text) {
  return text.empty() || ((text.size() == 40 || text.size() == 64) && is_lower_hex(text));
}

bool is_session_token(std::string_view text) {
  if (text.empty() || text.size() > kSessionTokenMaxLength) return false;
  const auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // Relies on the empty test above; a leading "-" or "_" is refused here though both are allowed
  // later.
  if (!word(text[0])) return false;
  for (const char c : text) {
    if (!word(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// The nil UUID is 36 digits and hyphens starting with a digit, so it passes as a token and has to
// be ruled out by name.
bool is_native_session_id(std::string_view text) {
  return is_session_token(text) && text != kNilUuid;
}

bool is_ready_text(std::string_view text) {
  // NUL is valid UTF-8, so decoding alone would let it through.
  if (text.find('\0') != std::string_view::npos) return false;
  const auto chars = ipc::decode_utf8(text);
  // The limit is on decoded characters, not bytes, so text outside ASCII may take more than 9500
  // bytes.
  if (!chars || chars->size() > kMaxReadyTextChars) return false;
  return !ipc::trim_white_space(text).empty();
}

Result<void, Error> check_journal(const Record& record, std::string_view binding,
                                  std::int64_t legacy_completed) {
  if (record.binding != binding) return fail(broken("held for another binding"));
  if (!is_commit_id_or_empty(record.base)) return fail(broken("base is no commit"));
  // The zero test is needed beside the other: a legacy job can be read with completed at -1, which
  // would let a negative count pass.
  if (record.completed < 0 || record.completed < legacy_completed) {
    return fail(broken("completed below the legacy job's"));
  }
  if (record.sessions.size() > kMaxJournalSessions) return fail(broken("too many sessions"));
  for (const auto& [scope, session] : record.sessions) {
    // confirmed must lie in 1 to completed: with completed at 4, 4 passes and 5 fails. With
    // completed at 0 no session can pass.
    if (!is_hex_digest(scope) || !is_native_session_id(session.native) || session.confirmed < 1 ||
        session.confirmed > record.completed || !model_session_ok(session.model_session)) {
      return fail(broken("invalid session"));
    }
  }
  // The pending sequence must lie above completed and equal the event's own: after 4, 5 passes and
  // 4 fails. It need not be the very next number.
  if (record.pending) {
    const Pending& pending = *record.pending;
    if (!is_hex_digest(pending.scope) || !model_session_ok(pending.model_session) ||
        pending.sequence <= record.completed ||
        !event_matches(pending.event.get(), pending.sequence) || !stage_ok(pending.stage)) {
      return fail(broken("invalid pending turn"));
    }
  }
  return {};
}

}  // namespace brackwen::worker::journal
