// Everything the fake remote service knows, held in memory. One thread owns
// it (the server's io_context), so nothing here locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackwen::fake_remote {

enum class PrincipalKind { human, agent };

std::string_view kind_word(PrincipalKind kind);

struct Principal {
  PrincipalKind kind = PrincipalKind::human;
  std::string id;  // "usr_" for a Human, "agtc_" for an Agent connection
};

struct User {
  std::string id;
  std::string name;
  std::string updated_at;
  std::string email;
  std::string status = "active";
};

// A device sign-in under way: pending until a test approves it for a user.
struct DeviceGrant {
  std::string device_code;
  std::string user_code;
  std::string expires_at;
  std::string approved_user;  // empty: pending
};

struct Topic {
  std::string id;
  std::string conversation_id;
  std::string title;
  std::string state = "open";
  // The creator's "usr_" or "agtc_" identifier; "owner" for a seeded Topic
  // that names none.
  std::string owner = "owner";
  // What a creation asked for, echoed by its answer.
  std::string description;
  std::string type = "discussion";
  std::string visibility = "private";
  std::string participation_policy = "private";
  std::string idempotency_key;
  std::string posted_body;
  // Human participants, each with the time its participation began.
  std::map<std::string, std::string> participants;
  std::int64_t message_deletion_revision = 0;
  std::string created_at;
  std::string updated_at;
};

struct Conversation {
  std::string id;                    // the "conv_" identifier is the room identifier
  std::vector<std::string> members;  // "usr_" or "agtc_" identifiers
  std::int64_t cleared_through_sequence = 0;
  std::string created_at;
  std::string updated_at;
};

struct TopicGrant {
  std::string topic_id;
  std::string started_at;
};

struct Grant {
  std::string id;
  std::string owner;  // the Human's "usr_" identifier
  std::string topic_id;
  std::string name;
  std::string description;
  std::vector<std::string> scopes;
  std::string created_at;
  std::string updated_at;
  std::string expires_at;  // empty: none
  std::string revoked_at;  // empty: not revoked
  std::string device_id;   // empty: no device bound
  std::string device_name;
  std::string runtime_status = "offline";
  std::optional<std::vector<std::string>> subscription;  // event types
  std::string idempotency_key;
  std::string policy_revision;  // empty: no reply policy configured
  std::vector<TopicGrant> topic_grants;
};

struct Message {
  std::string message_id;
  std::string conversation_id;
  std::int64_t sequence = 0;
  std::string created_at;
  std::string actor_type;  // "human" or "agent"
  std::string actor_id;
  std::string principal_user_id;
  std::string text;
  std::string title;
  std::string reply_to;
  std::string idempotency_key;
  std::string posted_body;  // the request body of a post with an idempotency key
  // An Agent connection asked to reply, and the reply that answered it.
  std::string reply_request;
  std::string answered_by;
  // A DM written by someone other than the Agent's owner: since when the
  // conversation runs.
  std::string membership_since;
};

// An invitation to a Topic: a pass for one recipient or an Agent invitation
// link. Its answer is given once; a repeated key is refused.
struct TopicInvitation {
  std::string id;
  std::string topic_id;
  std::string creator;
  std::string idempotency_key;
  bool agent_link = false;
};

struct InboxEvent {
  std::string event_id;
  std::int64_t sequence = 0;
  std::string json;  // the whole event as the service sends it
};

struct Inbox {
  std::vector<InboxEvent> events;
  std::int64_t next_sequence = 1;
  std::int64_t checkpoint = 0;  // moved by "processed" acknowledgements
  std::int64_t expired_through = 0;
  std::set<std::string> preparing;  // events with a reply preparation
  bool webhook_configured = false;
  int retry_pending = 0;  // pages still answered with "retry_pending": true
};

// The four collections of the changes feed.
inline constexpr std::string_view kKinds[] = {"topics", "conversations", "friends", "grants"};

struct FakeState {
  std::string origin;  // "http://127.0.0.1:PORT"

  std::map<std::string, User> users;
  std::map<std::string, Principal> tokens;
  std::map<std::string, Topic> topics;
  std::map<std::string, Conversation> conversations;
  std::map<std::string, std::set<std::string>> friends;  // user -> friends
  std::map<std::string, Grant> grants;
  std::map<std::string, std::vector<Message>> messages;  // conversation -> ascending
  std::map<std::string, std::int64_t> last_sequence;     // conversation -> newest
  std::map<std::string, Inbox> inboxes;                  // connection -> inbox
  std::map<std::string, DeviceGrant> device_grants;      // device code -> grant
  std::vector<TopicInvitation> invitations;
  // Members (JSON object text) that replace those of the next device grant
  // answer; empty: none.
  std::string next_grant;

  // Changes feed: every catalog entry remembers the revision of its last
  // change. Cursors older than `changes_floor` are expired.
  std::map<std::pair<std::string, std::string>, std::int64_t> changed;
  std::int64_t revision = 0;
  std::int64_t changes_floor = 0;

  // Far above the small numbers the tests give the entries they seed, so
  // that an identifier made here never takes one of theirs (and with it
  // the seeded entry's place).
  std::uint64_t next_id = std::uint64_t{1} << 40;

  // A fresh identifier: the prefix and 32 lower-case hexadecimal digits.
  std::string new_id(std::string_view prefix);
  void touch(std::string_view kind, const std::string& id);

  const Topic* topic_of_conversation(const std::string& conversation_id) const;
  std::optional<Principal> principal_for_token(const std::string& token) const;
  // The Human behind a principal: itself, or the owner of the Agent.
  std::string user_of(const Principal& principal) const;

  bool can_see_topic(const Principal& principal, const Topic& topic) const;
  bool is_participant(const Principal& principal, const Topic& topic) const;
  bool can_see_conversation(const Principal& principal, const Conversation& conversation) const;

  // Appends a message to a room and wakes the changes feed and the inboxes
  // of subscribed Agents.
  const Message& append_message(Message message, const std::string& room_id);
  // Adds an event to an Agent's inbox; the service fills in the identifier,
  // the sequence, the version and the recipient. `data_json` is the "data"
  // object as JSON text; an empty `topic_id` leaves the member out.
  const InboxEvent& add_event(const std::string& connection_id, std::string_view type,
                              std::string_view topic_id, std::string_view data_json,
                              std::string created_at);
};

std::string now_text();
// A time later than now by the given number of seconds.
std::string time_after(std::int64_t seconds);
// The RFC 3339 time `text` ("...Z") moved by the given number of seconds;
// `text` unchanged when it does not read.
std::string shifted_time(const std::string& text, std::int64_t seconds);
// Whether RFC 3339 time `text` ("...Z") lies before `other`; a time that does
// not read counts as the earliest.
bool time_before(const std::string& text, const std::string& other);

}  // namespace brackwen::fake_remote
