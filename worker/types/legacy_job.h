// The whole legacy job ("managed-{id}.job.json") as an earlier worker left
// it, read for the roster's per-Agent status. Nothing writes it any more; the
// reader takes any value of the right type and leaves the consistency checks
// to the status.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/base/result.h"
#include "local-ipc/json/json_reader.h"

namespace brackwen::worker::legacy {

using json::Timestamp;

struct EventRecipient {
  std::string user_id;

  bool operator==(const EventRecipient&) const = default;
};

// The stored shape of an event's data: lenient, plain texts, any offset.
struct EventData {
  std::string topic_id;
  std::string conversation_id;
  std::string message_id;
  std::string target_agent_id;
  std::string peer_user_id;
  std::optional<Timestamp> membership_since;
  std::optional<std::string> reply_requested_from;

  bool operator==(const EventData&) const = default;
};

struct PendingEvent {
  std::string event_id;
  std::int64_t sequence = 0;
  std::string type;
  std::string version;
  std::optional<Timestamp> created_at;
  EventRecipient recipient;
  EventData data;

  bool operator==(const PendingEvent&) const = default;
};

struct TopicPolicy {
  bool configured = false;
  std::string mode;
  std::string interests;
  std::int64_t context_turns = 0;
  std::int64_t context_tokens = 0;
  std::string start_cursor;
  std::string revision;

  bool operator==(const TopicPolicy&) const = default;
};

struct TopicGuard {
  std::string revision;
  std::int64_t message_deletion_revision = 0;
  std::string timeline_cursor;

  bool operator==(const TopicGuard&) const = default;
};

struct TopicSync {
  TopicPolicy policy;
  std::string cursor;
  std::optional<std::vector<std::string>> candidates;
  std::optional<Timestamp> latest;
  std::string reply;
  std::optional<TopicGuard> guard;

  bool operator==(const TopicSync&) const = default;
};

struct TopicLease {
  std::string connection;
  std::string conversation;
  std::optional<Timestamp> participation;
  std::optional<Timestamp> topic_updated;
  std::optional<Timestamp> grant_start;
  std::int64_t deletion = 0;
  std::uint64_t config_revision = 0;

  bool operator==(const TopicLease&) const = default;
};

struct TopicSession {
  std::string id;
  std::string revision;
  std::int64_t deletion = 0;
  std::optional<Timestamp> grant_start;

  bool operator==(const TopicSession&) const = default;
};

struct DirectedTopicSession {
  std::string id;
  TopicLease lease;

  bool operator==(const DirectedTopicSession&) const = default;
};

struct DmSession {
  std::string conversation;
  std::string id;
  std::int64_t through_sequence = 0;
  std::optional<Timestamp> grant_start;
  // Message sequence number -> message ID.
  std::optional<std::map<std::int64_t, std::string>> ahead_replies;

  bool operator==(const DmSession&) const = default;
};

struct Job {
  std::optional<PendingEvent> pending;
  std::int64_t completed = 0;
  bool write_started = false;
  bool discard_dm = false;
  bool discard_topic = false;
  std::string reply;
  std::string base;
  std::uint64_t write_grant = 0;
  bool workspace_read = false;
  std::string session_id;
  std::optional<DmSession> dm_session;
  std::map<std::string, DmSession> dm_sessions;
  std::map<std::string, TopicSession> topic_sessions;
  std::map<std::string, DirectedTopicSession> directed_topic_sessions;
  std::optional<TopicSync> topic_sync;
  bool topic_read_only = false;
  bool topic_handoff = false;
  std::optional<TopicGuard> topic_reply_guard;
  std::int64_t pending_topic_limit = 0;
  std::int64_t pending_dm_limit = 0;
  std::optional<TopicLease> pending_topic_lease;
  std::optional<Timestamp> pending_grant;

  bool operator==(const Job&) const = default;
};

Job default_job_state();

// The whole document, parsed as a state document: a repeated member name,
// nesting beyond the limit or an integer outside both 64-bit ranges anywhere,
// skipped members included, refuses it.
Result<Job, Error> parse_legacy_job_state(std::string_view text);

// The value readers behind it, for a value parsed as a state document.
Result<Job, Error> job_from_value(const json::Json& value);
Result<PendingEvent, Error> pending_event_from_value(const json::Json& value);
Result<TopicSync, Error> topic_sync_from_value(const json::Json& value);
Result<TopicGuard, Error> topic_guard_from_value(const json::Json& value);
Result<TopicLease, Error> topic_lease_from_value(const json::Json& value);
Result<DmSession, Error> dm_session_from_value(const json::Json& value);

}  // namespace brackwen::worker::legacy
