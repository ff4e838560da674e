// The remote Agent API's answers about the Agent, its inbox and its Topics,
// as the worker reads them: whole bodies, object or array form, undeclared
// members skipped, a declared member given twice refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/base/result.h"
#include "local-ipc/json/timestamp.h"

namespace brackwen::worker::wire {

// A plain value, like the records below: strings and vectors own their text, so none of it points
// into the body, and equality goes member by member, with the order of a vector's items counting.
struct Status {
  bool subscribed = false;
  std::vector<std::string> types;
  std::string checkpoint;
  std::int64_t checkpoint_sequence = 0;
  std::int64_t expired_through = 0;
  bool webhook_configured = false;

  bool operator==(const Status&) const = default;
};

struct AgentStatus {
  std::string type;
  std::string id;
  std::string topic_id;
  std::vector<std::string> scopes;

  bool operator==(const AgentStatus&) const = default;
};

// The Agent's fields sit one level down, under actor, not beside it.
struct StatusReceipt {
  AgentStatus actor;

  bool operator==(const StatusReceipt&) const = default;
};

struct HeartbeatReceipt {
  std::string status;

  bool operator==(const HeartbeatReceipt&) const = default;
};

struct Page {
  // Equality compares the spelling, so one event written with other white space or member order
  // makes two pages unequal.
  std::vector<std::string> items;  // each event's source text, unparsed
  std::string next_cursor;
  bool has_more = false;
  bool retry_pending = false;

  bool operator==(const Page&) const = default;
};

struct Grant {
  std::string topic_id;
  json::Timestamp started_at;

  bool operator==(const Grant&) const = default;
};

struct Policy {
  bool configured = false;
  // The optional keeps an absent revision apart from an empty one; the two compare unequal.
  std::optional<std::string> revision;

  bool operator==(const Policy&) const = default;
};

struct GrantedTopic {
  std::string id;
  std::string conversation_id;
  bool participant = false;
  std::string state;
  // This and the time below are separate optionals, so the type allows one without the other.
  std::optional<std::string> participation_state;
  std::optional<json::Timestamp> participation_updated_at;
  std::int64_t message_deletion_revision = 0;

  bool operator==(const GrantedTopic&) const = default;
};

// Shares three member names with GrantedTopic but is a type of its own; neither converts to the
// other.
struct TopicCheck {
  std::string id;
  bool participant = false;
  std::string state;

  bool operator==(const TopicCheck&) const = default;
};

inline constexpr std::string_view kRfc3339Message = "expected RFC3339 timestamp";
inline constexpr std::string_view kUtcRfc3339Message = "expected UTC RFC3339 timestamp";

// As with the parsers below, a failure carries an Error in place of the record, so test ok()
// before taking the value.
Result<Status, Error> parse_events_status(std::string_view body);
Result<StatusReceipt, Error> parse_agent_status_receipt(std::string_view body);
Result<HeartbeatReceipt, Error> parse_heartbeat_receipt(std::string_view body);
Result<Page, Error> parse_event_page(std::string_view body);
Result<std::vector<Grant>, Error> parse_topic_grants(std::string_view body);
Result<Policy, Error> parse_reply_policy(std::string_view body);
Result<GrantedTopic, Error> parse_granted_topic(std::string_view body);
Result<TopicCheck, Error> parse_topic_check(std::string_view body);

}  // namespace brackwen::worker::wire
