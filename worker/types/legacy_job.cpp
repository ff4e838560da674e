/*
 * Builds a Job from the JSON text of a legacy job state. parse_legacy_job_state parses the text
 * first and job_from_value then walks the root, handing nested values to the smaller readers
 * below. Those readers share one pattern: start from a default struct, bind its members in a field
 * table, let read_struct fill them, and pass the first error up. The table order matters as much
 * as the names, because a record may also be stored as an array whose elements are matched by
 * position.
 */
#include "worker/types/legacy_job.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "local-ipc/json/struct_reader.h"
#include "worker/types/state_time.h"

namespace brackwen::worker::legacy {
namespace {

using json::Field;
using json::Json;
using json::Presence;
using json::StructShape;

// An absent member keeps the struct's initial value, but an explicit null goes to the value reader
// and is refused: {"reply":null} fails with "expected a string".
constexpr Presence kDefault = Presence::kDefaulted;
// Absent and null both leave the optional empty, so {"pending":null} reads the same as {}.
constexpr Presence kOptional = Presence::kOptionalDefaulted;

// Only the spelling of a JSON integer literal: the name was a number before
// an earlier worker wrote it out as a member name.
std::optional<std::int64_t> integer_name(std::string_view name) {
  // One minus sign is taken off for the spelling checks; a second one, as in "--3", then fails the
  // digit test.
  std::string_view digits = name.starts_with('-') ? name.substr(1) : name;
  // The empty test catches "" and a lone "-". The zero test refuses "07" but lets "0" through,
  // since a single digit may be zero. from_chars would accept "07" as 7, so this check has to
  // stand on its own.
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t number = 0;
  // The whole name is parsed, sign included, so that "-9223372036854775808" fits although its
  // digits alone would overflow. "9223372036854775808" gives a range error and ends up as nullopt.
  auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
  if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return number;
}

// Reads an object whose member names are integers, which is why it walks the members itself
// instead of using mapping_of with its string keys. The first bad name or non-string value ends
// the reading with an error, and no partial map is returned.
Result<std::map<std::int64_t, std::string>, Error> ahead_replies(const Json& value) {
  if (!value.is_object()) return fail(json::invalid_type(value, "a map"));
  std::map<std::int64_t, std::string> replies;
  for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
    auto number = integer_name(name);
    if (!number) return fail(json::invalid_value("string", "i64"));
    auto text = json::string_value(member);
    if (!text.ok()) return fail(std::move(text).error());
    // Two different names can give one number: "0" and "-0" both pass integer_name as 0. The
    // member visited later then replaces the earlier one.
    replies.insert_or_assign(*number, std::move(text).value());
  }
  return replies;
}

Result<EventRecipient, Error> recipient_from_value(const Json& value) {
  EventRecipient r;
  const Field fields[] = {{"user_id", kDefault, json::into(r.user_id, json::string_value)}};
  // No strict flag is given to this shape or to the others in this file, so unknown members are
  // skipped, unlike in the legacy configuration.
  BRACKWEN_TRY(json::read_struct(value, StructShape{"EventRecipient"}, fields));
  return r;
}

// Absent timestamps and an absent reply_requested_from stay nullopt, while absent plain texts
// become empty strings. A caller can therefore not tell a missing topic_id from an empty one.
Result<EventData, Error> event_data_from_value(const Json& value) {
  EventData d;
  const Field fields[] = {
      {"topic_id", kDefault, json::into(d.topic_id, json::string_value)},
      {"conversation_id", kDefault, json::into(d.conversation_id, json::string_value)},
      {"message_id", kDefault, json::into(d.message_id, json::string_value)},
      {"target_agent_id", kDefault, json::into(d.target_agent_id, json::string_value)},
      {"peer_user_id", kDefault, json::into(d.peer_user_id, json::string_value)},
      {"membership_since", kOptional, json::into(d.membership_since, state_timestamp)},
      {"reply_requested_from", kOptional, json::into(d.reply_requested_from, json::string_value)},
  };
  BRACKWEN_TRY(json::read_struct(value, StructShape{"EventData"}, fields));
  return d;
}

// The array form of this record is [true,"active","x",3,0,"c","r"], where the fourth element
// becomes context_turns and the seventh revision. An eighth element is refused.
Result<TopicPolicy, Error> topic_policy_from_value(const Json& value) {
  TopicPolicy p;
  const Field fields[] = {
      {"configured", kDefault, json::into(p.configured, json::bool_value)},
      {"mode", kDefault, json::into(p.mode, json::string_value)},
      {"interests", kDefault, json::into(p.interests, json::string_value)},
      {"context_turns", kDefault, json::into(p.context_turns, json::i64_value)},
      {"context_tokens", kDefault, json::into(p.context_tokens, json::i64_value)},
      {"start_cursor", kDefault, json::into(p.start_cursor, json::string_value)},
      {"revision", kDefault, json::into(p.revision, json::string_value)},
  };
  BRACKWEN_TRY(json::read_struct(value, StructShape{"TopicPolicy"}, fields));
  return p;
}

// A short array is accepted and the rest keeps its defaults: ["s2","r",3] sets deletion to 3 and
// leaves grant_start empty.
Result<TopicSession, Error> topic_session_from_value(const Json& value) {
  TopicSession s;
  const Field fields[] = {
      {"id", kDefault, json::into(s.id, json::string_value)},
      {"revision", kDefault, json::into(s.revision, json::string_value)},
      {"deletion", kDefault, json::into(s.deletion, json::i64_value)},
      {"grant_start", kOptional, json::into(s.grant_start, state_timestamp)},
  };
  BRACKWEN_TRY(json::read_struct(value, StructShape{"TopicSession"}, fields));
  return s;
}

// The lease is not optional here: an absent one equals a default TopicLease and null is an error.
// Its reader is defined further down and is known at this point through the header.
Result<DirectedTopicSession, Error> directed_session_from_value(const Json& value) {
  DirectedTopicSession s;
  const Field fields[] = {
      {"id", kDefault, json::into(s.id, json::string_value)},
      {"lease", kDefault, json::into(s.lease, topic_lease_from_value)},
  };
  BRACKWEN_TRY(json::read_struct(value, StructShape{"DirectedTopicSession"}, fields));
  return s;
}

}  // namespace

// recipient and data are plain structs, so {} gives an event with both at their defaults, and a
// null for either is refused.
Result<PendingEvent, Error> pending_event_from_value(const Json& value) {
  PendingEvent e;
  const Field fields[] = {
      {"event_id", kDefault, json::into(e.event_id, json::string_value)},
      {"sequence", kDefault, json::into(e.sequence, json::i64_value)},
      {"type", kDefault, json::into(e.type, json::string_value)},
      {"version", kDefault, json::into(e.version, json::string_value)},
      {"created_at", kOptional, json::into(e.created_at, state_timestamp)},
      {"recipient", kDefault, json::into(e.recipient, recipient_from_value)},
      {"data", kDefault, json::into(e.data, event_data_from_value)},
  };
  BRACKWEN_TRY(json::read_struct(value, StructShape{"PendingEvent"}, fields));
  return e;
}

// Serves both the guard inside a TopicSync and the job's topic_reply_guard, so a change to this
// table alters both places.
Result<TopicGuard, Error> topic_guard_from_value(const Json& value) {
  TopicGuard g;
  const Field fields[] = {
      {"revision", kDefault, json::into(g.revision, json::string_value)},
      {"message_deletion_revision", kDefault,
       json::into(g.message_deletion_revision, json::i64_value)},
      {"timeline_cursor", kDefault, json::into(g.timeline_cursor, json::string_value)},
  };
  BRACKWEN_TRY(json::read_struct(value, StructShape{"TopicGuard"}, fields));
  return g;
}

// For candidates, null or absence gives nullopt and [] gives a present but empty list. A null
// inside the list is refused, because its elements must be strings.
Result<TopicSync, Error> topic_sync_from_value(const Json& value) {
  TopicSync s;
  const Field fields[] = {
      {"policy", kDefault, json::into(s.policy, topic_policy_from_value)},
      {"cursor", kDefault, json::into(s.cursor, json::string_value)},
      {"candidates", kOptional, json::into(s.candidates, json::sequence_of(json::string_value))},
      {"latest", kOptional, json::into(s.latest, state_timestamp)},
      {"reply", kDefault, json::into(s.reply, json::string_value)},
      {"guard", kOptional, json::into(s.guard, topic_guard_from_value)},
  };
  BRACKWEN_TRY(json::read_struct(value, StructShape{"TopicSync"}, fields));
  return s;
}

// deletion is signed and config_revision unsigned: -1 is accepted for the first and refused for
// the second, which reaches up to 18446744073709551615.
Result<TopicLease, Error> topic_lease_from_value(const Json& value) {
  TopicLease l;
  const Field fields[] = {
      {"connection", kDefault, json::into(l.connection, json::string_value)},
      {"conversation", kDefault, json::into(l.conversation, json::string_value)},
      {"participation", kOptional, json::into(l.participation, state_timestamp)},
      {"topic_updated", kOptional, json::into(l.topic_updated, state_timestamp)},
      {"grant_start", kOptional, json::into(l.grant_start, state_timestamp)},
      {"deletion", kDefault, json::into(l.deletion, json::i64_value)},
      {"config_revision", kDefault, json::into(l.config_revision, json::u64_value)},
  };
  BRACKWEN_TRY(json::read_struct(value, StructShape{"TopicLease"}, fields));
  return l;
}

// Used for the single dm_session and for the values of the dm_sessions map, so both accept the
// same forms.
Result<DmSession, Error> dm_session_from_value(const Json& value) {
  DmSession s;
  const Field fields[] = {
      {"conversation", kDefault, json::into(s.conversation, json::string_value)},
      {"id", kDefault, json::into(s.id, json::string_value)},
      {"through_sequence", kDefault, json::into(s.through_sequence, json::i64_value)},
      {"grant_start", kOptional, json::into(s.grant_start, state_timestamp)},
      {"ahead_replies", kOptional, json::into(s.ahead_replies, ahead_replies)},
  };
  BRACKWEN_TRY(json::read_struct(value, StructShape{"DmSession"}, fields));
  return s;
}

Job default_job_state() { return Job{}; }

Result<Job, Error> job_from_value(const Json& value) {
  Job j = default_job_state();
  // These 22 rows fix the array form of a job: [null,7,true] sets completed to 7 and write_started
  // to true, and 23 elements are refused. Inserting a row anywhere but at the end shifts the
  // meaning of the later positions.
  const Field fields[] = {
      {"pending", kOptional, json::into(j.pending, pending_event_from_value)},
      {"completed", kDefault, json::into(j.completed, json::i64_value)},
      {"write_started", kDefault, json::into(j.write_started, json::bool_value)},
      {"discard_dm", kDefault, json::into(j.discard_dm, json::bool_value)},
      {"discard_topic", kDefault, json::into(j.discard_topic, json::bool_value)},
      {"reply", kDefault, json::into(j.reply, json::string_value)},
      {"base", kDefault, json::into(j.base, json::string_value)},
      {"write_grant", kDefault, json::into(j.write_grant, json::u64_value)},
      {"workspace_read", kDefault, json::into(j.workspace_read, json::bool_value)},
      {"session_id", kDefault, json::into(j.session_id, json::string_value)},
      {"dm_session", kOptional, json::into(j.dm_session, dm_session_from_value)},
      {"dm_sessions", kDefault, json::into(j.dm_sessions, json::mapping_of(dm_session_from_value))},
      {"topic_sessions", kDefault,
       json::into(j.topic_sessions, json::mapping_of(topic_session_from_value))},
      {"directed_topic_sessions", kDefault,
       json::into(j.directed_topic_sessions, json::mapping_of(directed_session_from_value))},
      {"topic_sync", kOptional, json::into(j.topic_sync, topic_sync_from_value)},
      {"topic_read_only", kDefault, json::into(j.topic_read_only, json::bool_value)},
      {"topic_handoff", kDefault, json::into(j.topic_handoff, json::bool_value)},
      {"topic_reply_guard", kOptional, json::into(j.topic_reply_guard, topic_guard_from_value)},
      {"pending_topic_limit", kDefault, json::into(j.pending_topic_limit, json::i64_value)},
      {"pending_dm_limit", kDefault, json::into(j.pending_dm_limit, json::i64_value)},
      {"pending_topic_lease", kOptional, json::into(j.pending_topic_lease, topic_lease_from_value)},
      {"pending_grant", kOptional, json::into(j.pending_grant, state_timestamp)},
  };
  BRACKWEN_TRY(json::read_struct(value, StructShape{"Job"}, fields));
  return j;
}

Result<Job, Error> parse_legacy_job_state(std::string_view text) {
  // Parsing comes first because it checks the whole text, including members that job_from_value
  // would skip. The document is a local that lives until the return, so the root stays valid
  // during the reading.
  auto document = json::parse_state_document(text);
  if (!document.ok()) return fail(std::move(document).error());
  return job_from_value(document->root());
}

}  // namespace brackwen::worker::legacy
