/*
 * Builds the JSON form of topics, conversations, friends, grants and messages from the fake's
 * state, which it only reads. catalog_entry() looks up one entry by kind and id, checks that the
 * viewer may see it and passes it to the matching builder. The builders themselves do no such
 * check, so a caller that uses them directly has to decide on visibility first. Optional fields
 * are mostly left out when they have no value rather than sent empty. room_info() works apart from
 * the JSON and gathers the sequence numbers of a room.
 */
#include "testing/fake_remote/records.h"

#include <nlohmann/json.hpp>

namespace brackwen::fake_remote {

namespace {

// Takes the last element as the newest, so messages have to be stored in order. The pointer refers
// into the state and must not be kept across a change to that conversation's messages.
const Message* newest_message(const FakeState& state, const std::string& conversation_id) {
  const auto it = state.messages.find(conversation_id);
  if (it == state.messages.end() || it->second.empty()) return nullptr;
  return &it->second.back();
}

// The counter is kept apart from the messages, so it does not depend on which of them are still
// stored. A conversation without an entry counts as 0.
std::int64_t last_sequence_of(const FakeState& state, const std::string& conversation_id) {
  const auto it = state.last_sequence.find(conversation_id);
  return it == state.last_sequence.end() ? 0 : it->second;
}

// Shared by topics and conversations. last_sequence is written in every case, last_message_at only
// when a message is stored.
void add_last_message(Json& json, const FakeState& state, const std::string& conversation_id) {
  json["last_sequence"] = last_sequence_of(state, conversation_id);
  if (const Message* newest = newest_message(state, conversation_id)) {
    json["last_message_at"] = newest->created_at;
  }
}

}  // namespace

Json topic_json(const FakeState& state, const Principal& viewer, const Topic& topic) {
  Json json;
  json["id"] = topic.id;
  json["conversation_id"] = topic.conversation_id;
  json["title"] = topic.title;
  json["state"] = topic.state;
  // Depends on the viewer, so the same topic can give different records to two principals. The two
  // participation fields appear only for a participant.
  const bool participant = state.is_participant(viewer, topic);
  json["participant"] = participant;
  if (participant) {
    json["participation_state"] = "active";
    const auto own = topic.participants.find(viewer.id);
    // is_participant() may accept a viewer who has no entry of their own in participants; the
    // creation time of the topic then stands in.
    json["participation_updated_at"] =
        own != topic.participants.end() ? own->second : topic.created_at;
  }
  json["message_deletion_revision"] = topic.message_deletion_revision;
  add_last_message(json, state, topic.conversation_id);
  json["created_at"] = topic.created_at;
  json["updated_at"] = topic.updated_at;
  return json;
}

Json conversation_json(const FakeState& state, const Conversation& conversation) {
  Json json;
  json["id"] = conversation.id;
  // The same value as id, because a conversation is its own room, while a topic carries a separate
  // conversation id.
  json["conversation_id"] = conversation.id;
  json["members"] = conversation.members;
  json["cleared_through_sequence"] = conversation.cleared_through_sequence;
  add_last_message(json, state, conversation.id);
  json["created_at"] = conversation.created_at;
  json["updated_at"] = conversation.updated_at;
  return json;
}

Json friend_json(const User& user) {
  Json json;
  json["id"] = user.id;
  json["name"] = user.name;
  json["updated_at"] = user.updated_at;
  return json;
}

Json grant_json(const Grant& grant) {
  Json json;
  json["id"] = grant.id;
  // An empty string in the state means that the value is not set, and the key is then missing from
  // the record. The device object likewise appears only with a device id.
  if (!grant.revoked_at.empty()) json["revoked_at"] = grant.revoked_at;
  if (!grant.expires_at.empty()) json["expires_at"] = grant.expires_at;
  json["topic_id"] = grant.topic_id;
  json["scopes"] = grant.scopes;
  if (!grant.device_id.empty()) {
    json["device"]["id"] = grant.device_id;
    json["device"]["name"] = grant.device_name;
  }
  json["runtime"]["status"] = grant.runtime_status;
  json["name"] = grant.name;
  json["description"] = grant.description;
  // Tests whether a subscription exists, not whether it lists any types, so one with an empty list
  // is still reported.
  if (grant.subscription) {
    json["subscription"]["types"] = *grant.subscription;
    json["subscription"]["webhook_url"] = "";
  }
  json["created_at"] = grant.created_at;
  json["updated_at"] = grant.updated_at;
  return json;
}

Json message_json(const Message& message) {
  Json json;
  json["message_id"] = message.message_id;
  json["conversation_id"] = message.conversation_id;
  json["sequence"] = message.sequence;
  json["created_at"] = message.created_at;
  json["actor_type"] = message.actor_type;
  json["actor_id"] = message.actor_id;
  json["principal_user_id"] = message.principal_user_id;
  // Every actor type other than "human" is reported as "agent_sent".
  json["authorship"] = message.actor_type == "human" ? "human_authored" : "agent_sent";
  json["payload"]["text"] = message.text;
  if (!message.title.empty()) json["payload"]["title"] = message.title;
  // Unlike the title, this key is always present and is null when the message answers nothing.
  json["reply_to"] = message.reply_to.empty() ? Json() : Json(message.reply_to);
  if (!message.membership_since.empty()) json["membership_since"] = message.membership_since;
  // answered_by is reported only inside a reply request, so it has no effect on a message without
  // one.
  if (!message.reply_request.empty()) {
    json["reply_request"]["id"] = message.reply_request;
    json["reply_request"]["type"] = "agent";
    if (!message.answered_by.empty()) json["reply_request"]["answered_by"] = message.answered_by;
  }
  return json;
}

// An unknown kind, a missing entry and a hidden one all give null, so a caller cannot tell them
// apart.
Json catalog_entry(const FakeState& state, const Principal& viewer, std::string_view kind,
                   const std::string& id) {
  if (kind == "topics") {
    const auto it = state.topics.find(id);
    if (it != state.topics.end() && state.can_see_topic(viewer, it->second)) {
      return topic_json(state, viewer, it->second);
    }
  } else if (kind == "conversations") {
    const auto it = state.conversations.find(id);
    if (it != state.conversations.end() && state.can_see_conversation(viewer, it->second)) {
      return conversation_json(state, it->second);
    }
  } else if (kind == "friends") {
    const auto mine = state.friends.find(viewer.id);
    const auto user = state.users.find(id);
    // The id must be in the viewer's own friend set and still belong to a known user.
    if (mine != state.friends.end() && mine->second.contains(id) && user != state.users.end()) {
      return friend_json(user->second);
    }
  } else if (kind == "grants") {
    const auto it = state.grants.find(id);
    // A Human sees the grants they own. An agent sees just the grant whose id equals its own
    // principal id.
    if (it != state.grants.end() &&
        (viewer.kind == PrincipalKind::human ? it->second.owner == viewer.id
                                             : it->second.id == viewer.id)) {
      return grant_json(it->second);
    }
  }
  return Json();
}

RoomInfo room_info(const FakeState& state, const std::string& room_id) {
  RoomInfo info;
  info.room_id = room_id;
  // Topics are tried first, so a topic wins if both maps hold the id. Its floor stays 0 and its
  // revision comes from deletions. A conversation uses the cleared sequence for both: cleared
  // through 7, it has floor 7 and revision 7.
  if (const auto topic = state.topics.find(room_id); topic != state.topics.end()) {
    info.topic = true;
    info.conversation_id = topic->second.conversation_id;
    info.revision = topic->second.message_deletion_revision;
  } else if (const auto dm = state.conversations.find(room_id); dm != state.conversations.end()) {
    info.conversation_id = room_id;
    info.floor = dm->second.cleared_through_sequence;
    info.revision = dm->second.cleared_through_sequence;
  }
  // Looked up by conversation id, not room id, since the two differ for a topic. It has to follow
  // the branches above, which fill it in.
  info.last_sequence = last_sequence_of(state, info.conversation_id);
  return info;
}

}  // namespace brackwen::fake_remote
