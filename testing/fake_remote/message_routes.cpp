// Message histories of Topics and direct conversations, single messages,
// posting and deleting, and the recently active rooms.
#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "local-ipc/json_strict.h"
#include "testing/fake_remote/cursor.h"
#include "testing/fake_remote/records.h"
#include "testing/fake_remote/router.h"

namespace brackwen::fake_remote {

namespace {

constexpr std::int64_t kMessageDefaultLimit = 50;
constexpr std::int64_t kMessageMaxLimit = 100;
// Newest messages given per room in the recent-messages reply, from the
// last seven days only.
constexpr std::size_t kRecentItems = 20;
// 604800 seconds; thread_json negates it to get the start of the window.
constexpr std::int64_t kRecentWindowSeconds = 7 * 24 * 3600;

// The room a route names, after the caller's access is checked; on refusal
// `refusal` holds the answer.
struct RoomAccess {
  // Filled only when there is no refusal, so callers must look at refusal first.
  RoomInfo info;
  std::optional<Response> refusal;
};

// Common first step of the handlers that work on one room. The flag selects the collection to
// search; an unknown id gives 404 before access is considered, and a room the caller may not see
// gives 403.
RoomAccess open_room(RouteContext& c, bool topic) {
  RoomAccess access;
  const std::string& id = c.param("id");
  if (topic) {
    const auto it = c.state.topics.find(id);
    if (it == c.state.topics.end()) {
      access.refusal = error_reply(404, "not_found", "No such Topic.");
    } else if (!c.state.can_see_topic(*c.principal, it->second)) {
      access.refusal = error_reply(403, "forbidden", "This Topic is not available.");
    }
  } else {
    const auto it = c.state.conversations.find(id);
    if (it == c.state.conversations.end()) {
      access.refusal = error_reply(404, "not_found", "No such conversation.");
    } else if (!c.state.can_see_conversation(*c.principal, it->second)) {
      access.refusal = error_reply(403, "forbidden", "This conversation is not available.");
    }
  }
  if (!access.refusal) access.info = room_info(c.state, id);
  return access;
}

// The room's messages above its floor, oldest first.
std::vector<const Message*> kept_messages(const FakeState& state, const RoomInfo& room) {
  // The pointers lead into the state's own messages, so they must not be used after messages of
  // the room are added or removed.
  std::vector<const Message*> kept;
  const auto it = state.messages.find(room.conversation_id);
  if (it == state.messages.end()) return kept;
  for (const auto& message : it->second) {
    if (message.sequence > room.floor) kept.push_back(&message);
  }
  return kept;
}

// The cursor below which older messages remain, or empty when none do.
std::string previous_cursor(const RoomInfo& room, const std::vector<const Message*>& kept,
                            std::int64_t first_sequence) {
  // The cursor is exclusive. If sequences 3 to 10 are kept and the page starts at 6, the cursor
  // holds 6 and reading backward from it gives 5 and below; a page starting at 3 has nothing older
  // and gets an empty string.
  const bool older = !kept.empty() && kept.front()->sequence < first_sequence;
  return older ? encode_cursor(room.room_id, first_sequence) : std::string();
}

std::optional<std::int64_t> message_page_limit(const Request& request) {
  const auto text = request.query_value("limit");
  if (!text) return kMessageDefaultLimit;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // Text left over after the number, overflow and values below 1 all give none, which history_page
  // answers with 400.
  if (ec != std::errc() || end != text->data() + text->size() || value < 1) return std::nullopt;
  return std::min(value, kMessageMaxLimit);
}

// Reads in one of three ways: forward from "cursor", backward from "before", or the latest
// messages when both are missing or empty. "cursor" wins if both are given. Each way leaves the
// page oldest first and sets sync, the sequence from which a later forward read goes on.
Response history_page(RouteContext& c, bool topic) {
  RoomAccess access = open_room(c, topic);
  if (access.refusal) return *access.refusal;
  const RoomInfo& room = access.info;
  const auto limit = message_page_limit(c.request);
  if (!limit) return error_reply(400, "invalid_request", "The limit is not valid.");
  const auto kept = kept_messages(c.state, room);
  const auto limit_size = static_cast<std::size_t>(*limit);

  std::vector<const Message*> page;
  std::int64_t sync = 0;
  bool has_more = false;
  const auto cursor = c.request.query_value("cursor");
  const auto before = c.request.query_value("before");
  if (cursor && !cursor->empty()) {
    // Forward from the cursor's sequence.
    const auto position = decode_cursor(*cursor, room.room_id);
    // A position in a history is a bare sequence, so a cursor with an identifier or a negative
    // number is refused.
    if (!position || !position->id.empty() || position->number < 0) {
      return error_reply(400, "invalid_cursor", "The cursor is not valid.");
    }
    // A cursor from before the floor is raised to it: with cursor 4 and floor 10, reading starts
    // above 10.
    const std::int64_t lower = std::max(position->number, room.floor);
    for (const Message* message : kept) {
      if (message->sequence <= lower) continue;
      // The limit is tested only when another message is at hand, so a page that is exactly full
      // with nothing after it does not claim more.
      if (page.size() == limit_size) {
        has_more = true;
        break;
      }
      page.push_back(message);
    }
    // With nothing new, sync moves up to the room's last sequence, which may lie above the newest
    // kept message if that one was deleted. Taking the larger value keeps the cursor from going
    // backward.
    sync = page.empty() ? std::max(lower, room.last_sequence) : page.back()->sequence;
  } else if (before && !before->empty()) {
    // Backward: the newest messages below the cursor's sequence.
    const auto position = decode_cursor(*before, room.room_id);
    if (!position || !position->id.empty() || position->number < 0) {
      return error_reply(400, "invalid_cursor", "The cursor is not valid.");
    }
    for (const Message* message : kept) {
      if (message->sequence < position->number) page.push_back(message);
    }
    // All older messages were gathered oldest first, so the surplus is at the front: of 80 with a
    // limit of 50, the first 30 go and the 50 nearest the cursor stay.
    if (page.size() > limit_size) page.erase(page.begin(), page.end() - *limit);
    // On an empty page the floor is used, so reading forward from it starts at the first kept
    // message.
    sync = page.empty() ? room.floor : page.back()->sequence;
  } else {
    // The latest messages.
    page.assign(kept.size() > limit_size ? kept.end() - *limit : kept.begin(), kept.end());
    // An empty room may still have used up sequences, so sync takes the last one rather than 0.
    sync = page.empty() ? room.last_sequence : page.back()->sequence;
  }

  Json json;
  json["items"] = Json::array();
  for (const Message* message : page) json["items"].push_back(message_json(*message));
  const std::string sync_cursor = encode_cursor(room.room_id, sync);
  const std::string previous =
      page.empty() ? std::string() : previous_cursor(room, kept, page.front()->sequence);
  json["sync_cursor"] = sync_cursor;
  json["previous_cursor"] = previous;
  // has_more is set only when reading forward, so the other two ways leave this empty; older
  // messages are announced through previous_cursor and has_previous.
  json["next_cursor"] = has_more ? sync_cursor : std::string();
  json["has_more"] = has_more;
  json["has_previous"] = !previous.empty();
  // The two kinds of room report lost messages differently: a Topic by its deletion revision, a
  // direct conversation by the sequence it was cleared through. The field that does not apply is
  // 0.
  json["message_deletion_revision"] = topic ? room.revision : 0;
  json["cleared_through_sequence"] = topic ? 0 : room.floor;
  return json_reply(200, json.dump());
}

Response get_message(RouteContext& c, bool topic) {
  RoomAccess access = open_room(c, topic);
  if (access.refusal) return *access.refusal;
  // Searches only messages above the floor, so one that has been cleared away gives 404 just like
  // an unknown one.
  for (const Message* message : kept_messages(c.state, access.info)) {
    if (message->message_id == c.param("message")) {
      return json_reply(200, message_json(*message).dump());
    }
  }
  return error_reply(404, "not_found", "No such message.");
}

Response post_message(RouteContext& c, bool topic) {
  RoomAccess access = open_room(c, topic);
  if (access.refusal) return *access.refusal;
  const RoomInfo& room = access.info;
  // Comes before the idempotency check, so even a repeat of an earlier successful post gets 409
  // once the Topic is no longer open.
  if (topic && c.state.topics.at(room.room_id).state != "open") {
    return error_reply(409, "topic_not_open", "The Topic is not open.");
  }
  const auto parsed = ipc::parse_json_strict(c.request.body);
  if (!parsed || !parsed->is_object() || !parsed->contains("text") ||
      !(*parsed)["text"].is_string()) {
    return error_reply(400, "invalid_request", "A message needs a text.");
  }
  const Json& body = *parsed;
  // A missing header and an empty one both mean no key, and such posts are never treated as
  // repeats.
  const std::string key = c.request.header("idempotency-key").value_or("");
  const auto kept = kept_messages(c.state, room);
  if (!key.empty()) {
    for (const Message* message : kept) {
      // A key counts per room and per actor, so two callers may use the same one without meeting.
      // Only kept messages are searched, so a key is free again once its message is deleted or
      // cleared.
      if (message->idempotency_key == key && message->actor_id == c.principal->id) {
        // Compares the raw text, not the parsed JSON: the same content with different spacing is a
        // conflict.
        if (message->posted_body != c.request.body) {
          return error_reply(409, "idempotency_conflict", "The key was used for another body.");
        }
        // A repeat gets the stored message with the same 201 as the first post, and nothing is
        // appended.
        return json_reply(201, message_json(*message).dump());
      }
    }
  }
  Message message;
  message.conversation_id = room.conversation_id;
  message.actor_type = kind_word(c.principal->kind);
  message.actor_id = c.principal->id;
  message.principal_user_id = c.state.user_of(*c.principal);
  message.text = body.at("text").get<std::string>();
  if (body.contains("reply_to") && body.at("reply_to").is_string()) {
    message.reply_to = body.at("reply_to").get<std::string>();
    // The message replied to must be among the kept ones of this same room. A reply_to that is not
    // a string never gets here; it is ignored.
    const bool known = std::any_of(kept.begin(), kept.end(), [&](const Message* m) {
      return m->message_id == message.reply_to;
    });
    if (!known) return error_reply(400, "invalid_reply_to", "The message replied to is unknown.");
  }
  message.idempotency_key = key;
  // The raw body is stored only with a key, since only a later repeat of that key is compared with
  // it.
  if (!key.empty()) message.posted_body = c.request.body;
  // Appending is the last step, after each check has passed, so a refused post changes nothing.
  // The pointers in kept are not used beyond this point.
  return json_reply(201,
                    message_json(c.state.append_message(std::move(message), room.room_id)).dump());
}

Response delete_topic_message(RouteContext& c) {
  RoomAccess access = open_room(c, true);
  if (access.refusal) return *access.refusal;
  // A reference, so the erase below changes the state itself.
  auto& room = c.state.messages[access.info.conversation_id];
  const auto it = std::find_if(room.begin(), room.end(), [&](const Message& message) {
    return message.message_id == c.param("message");
  });
  if (it == room.end()) return error_reply(404, "not_found", "No such message.");
  room.erase(it);
  Topic& topic = c.state.topics.at(access.info.room_id);
  // Remaining messages keep their sequences, which leaves a gap that cursors do not show; the
  // raised revision is how a client learns that its history is out of date.
  ++topic.message_deletion_revision;
  topic.updated_at = now_text();
  c.state.touch("topics", topic.id);
  return no_content();
}

Json checkpoint_json(const RoomInfo& room) {
  Json json;
  json["conversation_id"] = room.conversation_id;
  json["history_revision"] = room.revision;
  json["last_sequence"] = room.last_sequence;
  json["sync_cursor"] = encode_cursor(room.room_id, room.last_sequence);
  // Reading backward excludes the cursor's own sequence, so one is added: with a last sequence of
  // 12 the cursor holds 13 and the first page back includes 12. Nothing above the floor gives an
  // empty string.
  json["previous_cursor"] = room.last_sequence > room.floor
                                ? encode_cursor(room.room_id, room.last_sequence + 1)
                                : std::string();
  return json;
}

Json thread_json(const FakeState& state, const RoomInfo& room) {
  const auto kept = kept_messages(state, room);
  const std::string window_start = time_after(-kRecentWindowSeconds);
  auto recent = kept.end();
  // Walks back from the newest message until 20 are taken, the start is reached or one is older
  // than the window. The test against begin() must come first, since the last one reads the
  // element before. It stops at the first old message, so it relies on times rising with the
  // order.
  while (recent != kept.begin() && static_cast<std::size_t>(kept.end() - recent) < kRecentItems &&
         !time_before((*(recent - 1))->created_at, window_start)) {
    --recent;
  }
  // A null tells recent_messages to leave the room out of the threads; it may still have a
  // checkpoint.
  if (recent == kept.end()) return Json();
  const auto first = recent;
  Json json;
  json["kind"] = room.topic ? "topic" : "dm";
  json["id"] = room.room_id;
  json["conversation_id"] = room.conversation_id;
  json["history_revision"] = room.revision;
  json["sync_cursor"] = encode_cursor(room.room_id, kept.back()->sequence);
  // Looks at all kept messages, not just recent ones, so older history outside the window or
  // beyond the 20 can still be reached.
  json["previous_cursor"] = previous_cursor(room, kept, (*first)->sequence);
  json["items"] = Json::array();
  for (auto it = first; it != kept.end(); ++it) json["items"].push_back(message_json(**it));
  return json;
}

Response recent_messages(RouteContext& c) {
  // Only the exact text "true" counts; a missing parameter or "1" gives the full reply.
  const bool checkpoints_only = c.request.query_value("checkpoints_only") == "true";
  std::vector<RoomInfo> rooms;
  for (const auto& [id, topic] : c.state.topics) {
    if (c.state.can_see_topic(*c.principal, topic)) rooms.push_back(room_info(c.state, id));
  }
  for (const auto& [id, dm] : c.state.conversations) {
    if (c.state.can_see_conversation(*c.principal, dm)) rooms.push_back(room_info(c.state, id));
  }
  Json json;
  json["threads"] = Json::array();
  json["checkpoints"] = Json::object();
  for (const RoomInfo& room : rooms) {
    // A room that never had a message has no checkpoint.
    if (room.last_sequence > 0) json["checkpoints"][room.room_id] = checkpoint_json(room);
    // Skips building the threads, yet the reply still has "threads" as an empty array, so its
    // shape stays the same.
    if (checkpoints_only) continue;
    Json thread = thread_json(c.state, room);
    if (!thread.is_null()) json["threads"].push_back(std::move(thread));
  }
  return json_reply(200, json.dump());
}

}  // namespace

void add_message_routes(Router& router) {
  // Registers the same handlers for both kinds of room. The lambdas capture the flag by value
  // because they run long after the loop variable is gone.
  for (const bool topic : {true, false}) {
    const std::string base = topic ? "/v1/topics/{id}/messages" : "/v1/dm/{id}/messages";
    router.add("GET", base, Access::signed_in,
               [topic](RouteContext& c) { return history_page(c, topic); });
    router.add("POST", base, Access::signed_in,
               [topic](RouteContext& c) { return post_message(c, topic); });
    router.add("GET", base + "/{message}", Access::signed_in,
               [topic](RouteContext& c) { return get_message(c, topic); });
  }
  // Deleting single messages exists only for Topics, so it stands outside the loop.
  router.add("DELETE", "/v1/topics/{id}/messages/{message}", Access::signed_in,
             delete_topic_message);
  router.add("GET", "/v1/messages/recent", Access::signed_in, recent_messages);
  router.add("GET", "/v1/me/recent-messages", Access::human, recent_messages);
}

}  // namespace brackwen::fake_remote
