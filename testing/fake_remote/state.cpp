/*
 * Keeps the fake service's data consistent as it changes: it resolves tokens to callers, decides
 * what they may see, and stores messages. A message enters through append_message, which numbers
 * it, marks the request it answers, stores it, bumps the room's revision through touch, and hands
 * one event for each subscribed Agent to add_event, which files it in that Agent's inbox.
 * Identifiers come from a single counter and times are UTC text. State lives in maps that refer to
 * one another by identifier, so lookups must cope with a missing entry.
 */
#include "testing/fake_remote/state.h"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>

namespace brackwen::fake_remote {

namespace {

constexpr std::string_view kTopicEvent = "topic.message.created";
constexpr std::string_view kDmEvent = "dm.agent.message.created";

// A grant with no subscription and one with an empty list both receive nothing, and revocation
// silences a grant whatever it lists.
bool subscribed_to(const Grant& grant, std::string_view type) {
  return grant.revoked_at.empty() && grant.subscription &&
         std::find(grant.subscription->begin(), grant.subscription->end(), type) !=
             grant.subscription->end();
}

// Looks only at the topics and not at revocation; append_message therefore tests subscribed_to
// first.
bool grant_covers_topic(const Grant& grant, const std::string& topic_id) {
  if (grant.topic_id == topic_id) return true;
  return std::any_of(grant.topic_grants.begin(), grant.topic_grants.end(),
                     [&](const TopicGrant& extra) { return extra.topic_id == topic_id; });
}

}  // namespace

std::string_view kind_word(PrincipalKind kind) {
  return kind == PrincipalKind::human ? "human" : "agent";
}

std::string now_text() { return time_after(0); }

// Rounding down to microseconds gives every time six decimals, as in
// "2024-01-02T03:04:05.000678Z", the same precision parse_time reads.
std::string time_after(std::int64_t seconds) {
  const auto at = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()) +
                  std::chrono::seconds(seconds);
  return date::format("%FT%TZ", at);
}

namespace {

std::optional<std::chrono::sys_time<std::chrono::microseconds>> parse_time(
    const std::string& text) {
  std::istringstream in(text);
  std::chrono::sys_time<std::chrono::microseconds> at;
  in >> date::parse("%FT%TZ", at);
  if (in.fail()) return std::nullopt;
  return at;
}

}  // namespace

// The result is written afresh with six decimals, so "2024-01-01T00:00:00Z" moved by 60 becomes
// "2024-01-01T00:01:00.000000Z".
std::string shifted_time(const std::string& text, std::int64_t seconds) {
  const auto at = parse_time(text);
  if (!at) return text;
  return date::format("%FT%TZ", *at + std::chrono::seconds(seconds));
}

// Equal times give false. An unreadable `text` gives true even when `other` is unreadable too,
// while a readable `text` is never before an unreadable `other`.
bool time_before(const std::string& text, const std::string& other) {
  const auto a = parse_time(text);
  const auto b = parse_time(other);
  if (!a) return true;
  return b && *a < *b;
}

// The counter is shared by all prefixes, so no number is used twice. Starting at 2^40, the first
// "msg_" identifier ends in 10000000000 after 21 zeros.
std::string FakeState::new_id(std::string_view prefix) {
  return fmt::format("{}{:032x}", prefix, next_id++);
}

// Overwrites the entry's earlier revision, so an entry changed at 3 and again at 8 is remembered
// only at 8.
void FakeState::touch(std::string_view kind, const std::string& id) {
  changed[{std::string(kind), id}] = ++revision;
}

// The pointer leads into the map and stays good until that topic is erased.
const Topic* FakeState::topic_of_conversation(const std::string& conversation_id) const {
  for (const auto& [id, topic] : topics) {
    if (topic.conversation_id == conversation_id) return &topic;
  }
  return nullptr;
}

std::optional<Principal> FakeState::principal_for_token(const std::string& token) const {
  const auto it = tokens.find(token);
  if (it == tokens.end()) return std::nullopt;
  // An Agent's token is checked against its grant on each lookup, so revoking the grant disables
  // the token without removing it from the map.
  if (it->second.kind == PrincipalKind::agent) {
    const auto grant = grants.find(it->second.id);
    if (grant == grants.end() || !grant->second.revoked_at.empty()) return std::nullopt;
  }
  return it->second;
}

std::string FakeState::user_of(const Principal& principal) const {
  if (principal.kind == PrincipalKind::human) return principal.id;
  const auto grant = grants.find(principal.id);
  return grant == grants.end() ? std::string() : grant->second.owner;
}

bool FakeState::is_participant(const Principal& principal, const Topic& topic) const {
  if (principal.kind == PrincipalKind::human) return topic.participants.contains(principal.id);
  const auto grant = grants.find(principal.id);
  return grant != grants.end() && grant_covers_topic(grant->second, topic.id);
}

bool FakeState::can_see_topic(const Principal& principal, const Topic& topic) const {
  return is_participant(principal, topic);
}

// Members hold both kinds of identifier, so no case split is needed. An Agent's owner sees the
// conversation only when listed as a member itself.
bool FakeState::can_see_conversation(const Principal& principal,
                                     const Conversation& conversation) const {
  return std::find(conversation.members.begin(), conversation.members.end(), principal.id) !=
         conversation.members.end();
}

// `room_id` picks the topic or conversation to update, while the message's own conversation_id
// picks the sequence and the list it joins. An unknown room still stores the message but raises no
// event. The returned reference holds until the next append to the same conversation.
const Message& FakeState::append_message(Message message, const std::string& room_id) {
  auto& sequence = last_sequence[message.conversation_id];
  message.sequence = ++sequence;
  if (message.message_id.empty()) message.message_id = new_id("msg_");
  if (message.created_at.empty()) message.created_at = now_text();
  auto& room = messages[message.conversation_id];
  // Only the Agent that was asked can settle a request, and the first reply stays recorded because
  // answered_by must still be empty.
  if (message.actor_type == "agent" && !message.reply_to.empty()) {
    for (auto& earlier : room) {
      if (earlier.message_id == message.reply_to && earlier.reply_request == message.actor_id &&
          earlier.answered_by.empty()) {
        earlier.answered_by = message.message_id;
      }
    }
  }
  // Must run before the message is moved into the room. Human members have no grant and are passed
  // over.
  if (auto dm = conversations.find(room_id); dm != conversations.end()) {
    for (const auto& member : dm->second.members) {
      const auto grant = grants.find(member);
      if (grant != grants.end() && member != message.actor_id &&
          message.principal_user_id != grant->second.owner) {
        message.membership_since = dm->second.created_at;
      }
    }
  }
  room.push_back(std::move(message));
  const Message& stored = room.back();

  if (auto topic = topics.find(room_id); topic != topics.end()) {
    topic->second.updated_at = stored.created_at;
    touch("topics", topic->first);
    // The sender gets no event for its own message.
    for (const auto& [id, grant] : grants) {
      if (id == stored.actor_id || !subscribed_to(grant, kTopicEvent) ||
          !grant_covers_topic(grant, room_id)) {
        continue;
      }
      nlohmann::ordered_json data;
      data["conversation_id"] = stored.conversation_id;
      data["message_id"] = stored.message_id;
      data["topic_id"] = room_id;
      if (stored.reply_request == id) data["reply_requested_from"] = id;
      add_event(id, kTopicEvent, room_id, data.dump(), stored.created_at);
    }
  } else if (auto conversation = conversations.find(room_id); conversation != conversations.end()) {
    conversation->second.updated_at = stored.created_at;
    touch("conversations", room_id);
    for (const auto& member : conversation->second.members) {
      const auto grant = grants.find(member);
      if (member == stored.actor_id || grant == grants.end() ||
          !subscribed_to(grant->second, kDmEvent)) {
        continue;
      }
      nlohmann::ordered_json data;
      data["conversation_id"] = stored.conversation_id;
      data["message_id"] = stored.message_id;
      data["target_agent_id"] = member;
      // Someone other than the owner writing to the Agent is named as the
      // peer, with the time the conversation began.
      if (stored.principal_user_id != grant->second.owner) {
        data["peer_user_id"] = stored.principal_user_id;
        data["membership_since"] = conversation->second.created_at;
      }
      add_event(member, kDmEvent, "", data.dump(), stored.created_at);
    }
  }
  return stored;
}

// Sequences count separately for each inbox, from 1, and the inbox is created on first use. The
// returned reference holds until the next event for the same connection.
const InboxEvent& FakeState::add_event(const std::string& connection_id, std::string_view type,
                                       std::string_view topic_id, std::string_view data_json,
                                       std::string created_at) {
  Inbox& inbox = inboxes[connection_id];
  InboxEvent event;
  event.event_id = new_id("evt_");
  event.sequence = inbox.next_sequence++;
  const auto grant = grants.find(connection_id);
  nlohmann::ordered_json json;
  json["event_id"] = event.event_id;
  json["sequence"] = event.sequence;
  json["version"] = "1.0";
  json["created_at"] = created_at.empty() ? now_text() : std::move(created_at);
  json["type"] = type;
  json["recipient"]["user_id"] = grant == grants.end() ? std::string() : grant->second.owner;
  if (!topic_id.empty()) json["topic_id"] = topic_id;
  // Parsed so that it nests as an object and not as a quoted string; malformed text throws before
  // the event is stored.
  json["data"] = nlohmann::ordered_json::parse(data_json.empty() ? "{}" : data_json);
  event.json = json.dump();
  inbox.events.push_back(std::move(event));
  return inbox.events.back();
}

}  // namespace brackwen::fake_remote
