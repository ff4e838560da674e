// Creating Topics, issuing invitations to them, and a Human's inbox of
// Agent replies.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "local-ipc/json_strict.h"
#include "testing/fake_remote/records.h"
#include "testing/fake_remote/router.h"

namespace brackwen::fake_remote {

namespace {

// Answers four routes over one shared FakeState: creating Topics, issuing two kinds of invitation
// to them, and listing Agent replies. Both invitation handlers start with refuse_invitation, then
// use already_issued to look up the idempotency key, and append to the invitations list only once
// nothing can fail any more. A Topic must therefore exist, and be open and owned by the caller,
// before it can be shared. The inbox only reads state. Bodies are parsed strictly, and text
// members are read through text_of, which treats a non-string as absent.
constexpr std::int64_t kTopicDefaultLimit = 50;
constexpr std::int64_t kMaxInviteHours = 168;
constexpr std::int64_t kAgentLinkSeconds = 24 * 3600;

constexpr std::string_view kPassRecipients[] = {"recipient_user_id", "recipient_email",
                                                "recipient_agent_id", "guest_name"};

std::string key_of(const Request& request) {
  return request.header("idempotency-key").value_or("");
}

// A text member of the body, or none.
std::optional<std::string> text_of(const Json& body, std::string_view name) {
  const auto found = body.find(name);
  if (found == body.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Used for both a first creation and a repeat of it, so the two replies have the same members.
Json created_topic_json(const FakeState& state, const Principal& viewer, const Topic& topic) {
  Json json = topic_json(state, viewer, topic);
  json["description"] = topic.description;
  json["participation_policy"] = topic.participation_policy;
  json["type"] = topic.type;
  json["visibility"] = topic.visibility;
  return json;
}

// The same key with the same body gets the same answer; with another body
// it is refused.
Response create_topic(RouteContext& c) {
  // The key is looked up before the body is parsed, and is recorded only with a stored Topic. A
  // request refused with 400 thus leaves its key free for a corrected retry.
  const std::string key = key_of(c.request);
  if (!key.empty()) {
    for (const auto& [id, topic] : c.state.topics) {
      if (topic.owner != c.principal->id || topic.idempotency_key != key) continue;
      // Raw bytes are compared, not parsed JSON: the same members with other spacing or order
      // count as a different body. A match answers from the Topic as it stands now, not from a
      // saved reply.
      if (topic.posted_body != c.request.body) {
        return error_reply(409, "idempotency_conflict", "The key was used for another Topic.");
      }
      return json_reply(201, created_topic_json(c.state, *c.principal, topic).dump());
    }
  }
  const auto parsed = ipc::parse_json_strict(c.request.body);
  if (!parsed || !parsed->is_object() || !text_of(*parsed, "title") ||
      !text_of(*parsed, "visibility")) {
    return error_reply(400, "invalid_request", "A Topic needs a title and a visibility.");
  }
  const Json& body = *parsed;
  Topic topic;
  topic.id = c.state.new_id("topic_");
  topic.conversation_id = c.state.new_id("conv_");
  topic.title = *text_of(body, "title");
  topic.visibility = *text_of(body, "visibility");
  topic.description = text_of(body, "description").value_or("");
  topic.type = text_of(body, "type").value_or("discussion");
  // Without an explicit policy the visibility decides: "private" gives "private", and any other
  // value, such as "public", gives "open".
  topic.participation_policy = text_of(body, "participation_policy")
                                   .value_or(topic.visibility == "private" ? "private" : "open");
  topic.owner = c.principal->id;
  topic.idempotency_key = key;
  topic.posted_body = c.request.body;
  topic.created_at = now_text();
  topic.updated_at = topic.created_at;
  // Only a Human joins on creation. An Agent that creates a Topic owns it without being listed as
  // a participant.
  if (c.principal->kind == PrincipalKind::human) {
    topic.participants[c.principal->id] = topic.created_at;
  }
  const Topic& stored = c.state.topics[topic.id] = topic;
  c.state.touch("topics", stored.id);
  return json_reply(201, created_topic_json(c.state, *c.principal, stored).dump());
}

// The Topic a Human owns and that is open; on refusal, the answer.
std::optional<Response> refuse_invitation(RouteContext& c) {
  // The order decides which refusal is seen: someone who is not the owner gets 403 even when the
  // Topic is closed. An empty result means the caller may go on.
  const auto topic = c.state.topics.find(c.param("id"));
  if (topic == c.state.topics.end()) return error_reply(404, "not_found", "No such Topic.");
  if (topic->second.owner != c.principal->id) {
    return error_reply(403, "forbidden", "Only the Topic owner may issue invitations.");
  }
  if (topic->second.state != "open") {
    return error_reply(409, "topic_not_open", "The Topic is not open.");
  }
  return std::nullopt;
}

// The hours asked for: 0 to 168, 0 only for a guest.
std::optional<std::int64_t> invite_hours(const Json& body, bool guest) {
  const auto found = body.find("expires_in_hours");
  // A missing member is refused even for a guest, as are "24" and 24.0. An unsigned value too
  // large for int64 turns negative in the conversion and fails the range check below.
  if (found == body.end() || !found->is_number_integer()) return std::nullopt;
  const auto hours = found->get<std::int64_t>();
  if (hours < 0 || hours > kMaxInviteHours || (hours == 0 && !guest)) return std::nullopt;
  return hours;
}

// A repeated key from the same creator: the link was shown once already.
bool already_issued(const FakeState& state, const std::string& topic_id, const std::string& creator,
                    const std::string& key, bool agent_link) {
  // An empty key never matches, so requests without one can be repeated freely. The agent_link
  // flag keeps the two kinds apart: one key may issue both a pass and an Agent link on the same
  // Topic.
  return !key.empty() &&
         std::any_of(state.invitations.begin(), state.invitations.end(), [&](const auto& made) {
           return made.topic_id == topic_id && made.creator == creator &&
                  made.idempotency_key == key && made.agent_link == agent_link;
         });
}

Response create_pass(RouteContext& c) {
  if (auto refusal = refuse_invitation(c)) return *refusal;
  const std::string& topic_id = c.param("id");
  const std::string key = key_of(c.request);
  if (already_issued(c.state, topic_id, c.principal->id, key, false)) {
    return error_reply(409, "topic_pass_already_created",
                       "A pass was already issued under this key.");
  }
  const auto parsed = ipc::parse_json_strict(c.request.body);
  if (!parsed || !parsed->is_object() || !text_of(*parsed, "purpose")) {
    return error_reply(400, "invalid_request", "A pass needs a purpose.");
  }
  const Json& body = *parsed;
  const std::string purpose = *text_of(body, "purpose");
  const bool guest = purpose == "guest";
  const auto hours = invite_hours(body, guest);
  if (!hours) {
    return error_reply(400, "invalid_expires_in_hours", "The expiry is not valid.");
  }
  std::optional<std::string> member;
  // There is no early exit, so the last name found in array order wins: with recipient_user_id and
  // guest_name both given, guest_name is used.
  for (std::string_view name : kPassRecipients) {
    if (text_of(body, name)) member = std::string(name);
  }
  if (!member) return error_reply(400, "invalid_request", "A pass needs a recipient.");

  TopicInvitation made{c.state.new_id("tpass_"), topic_id, c.principal->id, key, false};
  // The counter is padded to 64 hex digits, so a value of 10 gives "tpc_", 63 zeros and "a".
  // Advancing it keeps codes distinct.
  const std::string code = fmt::format("tpc_{:064x}", c.state.next_id++);
  const std::string created_at = now_text();
  Json json;
  json["id"] = made.id;
  json["topic_id"] = topic_id;
  json["purpose"] = purpose;
  json[*member] = body.at(*member);
  if (guest) json["responder_user_id"] = c.principal->id;
  json["status"] = "available";
  json["allow_join_request"] = false;
  json["created_at"] = created_at;
  // From the same reading of the clock, so exactly the hours apart.
  json["expires_at"] = *hours == 0 ? Json() : Json(shifted_time(created_at, *hours * 3600));
  json["url"] = c.state.origin + "/invite?code=" + code;
  json["code"] = code;
  // Moved last, because the reply above still reads made.id.
  c.state.invitations.push_back(std::move(made));
  return json_reply(201, json.dump());
}

Response create_agent_invitation(RouteContext& c) {
  if (auto refusal = refuse_invitation(c)) return *refusal;
  const std::string& topic_id = c.param("id");
  const std::string key = key_of(c.request);
  if (already_issued(c.state, topic_id, c.principal->id, key, true)) {
    return error_reply(409, "topic_agent_invitation_already_created",
                       "An Agent invitation was already issued under this key.");
  }
  TopicInvitation made{c.state.new_id("tinv_"), topic_id, c.principal->id, key, true};
  Json json;
  // The invitation's own id serves as the code, unlike a pass, which has a separate one. No
  // request body is read here.
  json["code"] = made.id;
  json["expires_at"] = time_after(kAgentLinkSeconds);
  c.state.invitations.push_back(std::move(made));
  return json_reply(201, json.dump());
}

// Agent messages that answer one of the caller's own messages, oldest
// first; reading them marks nothing.
Response inbox(RouteContext& c) {
  std::int64_t limit = kTopicDefaultLimit;
  if (const auto text = c.request.query_value("limit")) {
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), limit);
    // The end check refuses trailing text such as "10x"; empty, overflowing, zero and negative
    // values fail too. There is no upper bound.
    if (ec != std::errc() || end != text->data() + text->size() || limit < 1) {
      return error_reply(400, "invalid_request", "The limit is not valid.");
    }
  }
  Json items = Json::array();
  bool has_more = false;
  for (const auto& [conversation, room] : c.state.messages) {
    for (const Message& message : room) {
      if (message.actor_type != "agent" || message.reply_to.empty()) continue;
      // The answered message is sought only in the same conversation.
      const bool answers_caller = std::any_of(room.begin(), room.end(), [&](const Message& m) {
        return m.message_id == message.reply_to && m.actor_id == c.principal->id;
      });
      if (!answers_caller) continue;
      // Reached only by a further match once the page is full: with limit 2, a third match sets
      // has_more, while exactly two leave it false. The break leaves just this conversation; later
      // ones are still scanned but can add nothing.
      if (static_cast<std::int64_t>(items.size()) == limit) {
        has_more = true;
        break;
      }
      items.push_back(message_json(message));
    }
  }
  Json json;
  json["items"] = std::move(items);
  json["has_more"] = has_more;
  return json_reply(200, json.dump());
}

}  // namespace

// The handlers dereference c.principal unchecked, so these routes depend on an access level that
// requires a caller. Creating a Topic is open to Agents as well; the other routes ask for a Human.
void add_topic_routes(Router& router) {
  router.add("POST", "/v1/topics", Access::signed_in, create_topic);
  router.add("POST", "/v1/topics/{id}/passes", Access::human, create_pass);
  router.add("POST", "/v1/topics/{id}/agent-invitations", Access::human, create_agent_invitation);
  router.add("GET", "/v1/me/inbox", Access::human, inbox);
}

}  // namespace brackwen::fake_remote
