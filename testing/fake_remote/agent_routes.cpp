// Agent connections as their Human manages them (creation, subscription,
// device, revocation) and the Agent API that a running Agent uses (inbox
// events, acknowledgements, reply preparations, heartbeat, Topic grants).
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "local-ipc/json_strict.h"
#include "testing/fake_remote/cursor.h"
#include "testing/fake_remote/records.h"
#include "testing/fake_remote/router.h"

namespace brackwen::fake_remote {

namespace {

// 90 days, or 7,776,000 seconds, from creation to a new grant's expires_at.
constexpr std::int64_t kGrantSeconds = 90 * 24 * 3600;

Response invalid_body() { return error_reply(400, "invalid_request", "The body is not valid."); }
Response no_connection() {
  return error_reply(404, "connection_not_found", "No such Agent connection.");
}

// The connection named by the path, when the caller is its owner.
Grant* owned_grant(RouteContext& c) {
  // A connection of another owner gives the same null as an unknown one, so callers answer 404 for
  // both and don't reveal that it exists. The returned pointer refers to the stored grant, so
  // writes through it change the state directly.
  const auto it = c.state.grants.find(c.param("connection"));
  if (it == c.state.grants.end() || it->second.owner != c.principal->id) return nullptr;
  return &it->second;
}

std::string new_agent_token() {
  unsigned char secret[32];
  RAND_bytes(secret, sizeof secret);
  // The size is passed explicitly because the random bytes may include zeros, which would cut
  // short a string measured by its terminator.
  return build::kAgentTokenPrefix +
         base64url(std::string_view(reinterpret_cast<const char*>(secret), sizeof secret));
}

// The order of checks matters: a repeated idempotency key is looked up before the Topic, so a
// retry still gets its first result after the Topic has closed.
Response create_connection(RouteContext& c) {
  const auto body = ipc::parse_json_strict(c.request.body);
  if (!body || !body->is_object()) return invalid_body();
  Grant grant;
  // at() throws when topic_id is missing, while value() fills in a default for the others. A
  // member of the wrong type throws in either case and ends as a 400.
  try {
    grant.topic_id = body->at("topic_id").get<std::string>();
    grant.name = body->value("name", "");
    grant.description = body->value("description", "");
    grant.scopes = body->value("scopes", std::vector<std::string>{});
  } catch (const nlohmann::json::exception&) {
    return invalid_body();
  }
  const std::string key = c.request.header("idempotency-key").value_or("");
  // Without a key there is nothing to compare, so two equal requests make two connections.
  if (!key.empty()) {
    for (const auto& [id, made] : c.state.grants) {
      // Keys count per owner; the same key sent by another Human does not match.
      if (made.owner != c.principal->id || made.idempotency_key != key) continue;
      // A creation this key already made is answered again, without the
      // credential, which is issued only once; another body under the same
      // key is a conflict.
      if (made.topic_id != grant.topic_id || made.name != grant.name ||
          made.description != grant.description || made.scopes != grant.scopes) {
        return error_reply(409, "idempotency_conflict", "The key was used for another grant.");
      }
      return json_reply(200, grant_json(made).dump());
    }
  }
  const auto topic = c.state.topics.find(grant.topic_id);
  if (topic == c.state.topics.end()) return error_reply(404, "not_found", "No such Topic.");
  if (topic->second.state != "open") {
    return error_reply(409, "topic_not_open", "The Topic is not open.");
  }
  grant.id = c.state.new_id("agtc_");
  grant.owner = c.principal->id;
  grant.created_at = now_text();
  grant.updated_at = grant.created_at;
  grant.expires_at = time_after(kGrantSeconds);
  grant.idempotency_key = key;
  const std::string token = new_agent_token();
  // The Agent's principal carries the grant's id. The Agent routes below rely on this when they
  // use c.principal->id to find both the grant and the inbox.
  c.state.tokens[token] = Principal{PrincipalKind::agent, grant.id};
  c.state.grants[grant.id] = grant;
  c.state.touch("grants", grant.id);
  c.state.touch("topics", grant.topic_id);
  Json json = grant_json(grant);
  // Added to this reply after the grant's own JSON; the idempotent replay above sends the grant
  // without it.
  json["token"] = token;
  return json_reply(201, json.dump());
}

Response revoke_connection(RouteContext& c) {
  Grant* grant = owned_grant(c);
  if (!grant) return no_connection();
  // Revoking again succeeds and keeps the first revocation time, though updated_at still moves.
  // The record stays in the map, so its idempotency key still matches.
  if (grant->revoked_at.empty()) grant->revoked_at = now_text();
  grant->updated_at = now_text();
  c.state.touch("grants", grant->id);
  return no_content();
}

Response subscribe(RouteContext& c) {
  Grant* grant = owned_grant(c);
  if (!grant) return no_connection();
  // Checked before the body, so a second subscription gets 409 whatever it contains.
  if (grant->subscription) {
    return error_reply(409, "subscription_exists", "The connection already has a subscription.");
  }
  const auto body = ipc::parse_json_strict(c.request.body);
  if (!body || !body->is_object()) return invalid_body();
  try {
    // The conversion throws before the assignment, so a bad list leaves the grant unsubscribed. An
    // empty list does count as a subscription and blocks a later one.
    grant->subscription = body->at("types").get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception&) {
    return invalid_body();
  }
  grant->updated_at = now_text();
  c.state.touch("grants", grant->id);
  return no_content();
}

Response bind_device(RouteContext& c) {
  Grant* grant = owned_grant(c);
  if (!grant) return no_connection();
  const auto body = ipc::parse_json_strict(c.request.body);
  if (!body || !body->is_object() || !body->contains("device_id")) return invalid_body();
  // Read into locals first, so a device_name of the wrong type leaves the grant untouched.
  std::string device_id;
  std::string device_name;
  try {
    device_id = body->at("device_id").get<std::string>();
    device_name = body->value("device_name", "");
  } catch (const nlohmann::json::exception&) {
    return invalid_body();
  }
  // The bound device may bind again, for example to change its name: "d1" over "d1" passes, "d2"
  // over "d1" is a conflict.
  if (!grant->device_id.empty() && grant->device_id != device_id) {
    return error_reply(409, "runtime_device_conflict", "Another device is bound.");
  }
  grant->device_id = device_id;
  grant->device_name = device_name;
  grant->updated_at = now_text();
  c.state.touch("grants", grant->id);
  Json json;
  json["id"] = grant->device_id;
  json["name"] = grant->device_name;
  return json_reply(200, json.dump());
}

Response topic_grants(RouteContext& c) {
  const auto it = c.state.grants.find(c.param("connection"));
  // Open to both the Agent itself, whose principal id is the connection id, and the Human who owns
  // it.
  if (it == c.state.grants.end() ||
      (it->second.id != c.principal->id && it->second.owner != c.principal->id)) {
    return no_connection();
  }
  Json json;
  json["items"] = Json::array();
  for (const auto& extra : it->second.topic_grants) {
    Json item;
    item["topic_id"] = extra.topic_id;
    item["started_at"] = extra.started_at;
    json["items"].push_back(std::move(item));
  }
  return json_reply(200, json.dump());
}

Response reply_policy(RouteContext& c) {
  const auto grant = c.state.grants.find(c.param("connection"));
  if (!c.state.topics.contains(c.param("id")) || grant == c.state.grants.end()) {
    return error_reply(404, "not_found", "No such Topic or Agent.");
  }
  Json json;
  // There is no separate flag: a policy counts as configured when its revision is not empty, and
  // only then is the revision sent.
  json["configured"] = !grant->second.policy_revision.empty();
  if (!grant->second.policy_revision.empty()) json["revision"] = grant->second.policy_revision;
  return json_reply(200, json.dump());
}

// Participants and Agents of a Topic whose identifier or name contains the
// query text.
Response mentions(RouteContext& c) {
  const auto topic = c.state.topics.find(c.param("id"));
  if (topic == c.state.topics.end()) return error_reply(404, "not_found", "No such Topic.");
  const std::string query = c.request.query_value("q").value_or("");
  // The match is case-sensitive. An empty query is found at position 0 of any text, so it lists
  // everyone.
  auto wanted = [&](const std::string& id, const std::string& name) {
    return id.find(query) != std::string::npos || name.find(query) != std::string::npos;
  };
  Json json;
  json["items"] = Json::array();
  for (const auto& [user_id, since] : topic->second.participants) {
    const auto user = c.state.users.find(user_id);
    // A participant without a user record is still listed, with the identifier standing in for the
    // name.
    const std::string name = user == c.state.users.end() ? user_id : user->second.name;
    if (!wanted(user_id, name)) continue;
    Json item;
    item["id"] = user_id;
    item["type"] = "user";
    item["name"] = name;
    json["items"].push_back(std::move(item));
  }
  for (const auto& [id, grant] : c.state.grants) {
    if (!grant.revoked_at.empty() || grant.topic_id != topic->first || !wanted(id, grant.name)) {
      continue;
    }
    Json item;
    item["id"] = id;
    item["type"] = "agent";
    item["name"] = grant.name;
    json["items"].push_back(std::move(item));
  }
  return json_reply(200, json.dump());
}

Response events_status(RouteContext& c) {
  const Grant& grant = c.state.grants.at(c.principal->id);
  // operator[] creates an empty inbox on first use, so an Agent that has had no events yet still
  // gets a status.
  const Inbox& inbox = c.state.inboxes[c.principal->id];
  Json json;
  json["subscribed"] = grant.subscription.has_value();
  // The list is empty both without a subscription and with one that names no types; "subscribed"
  // tells them apart.
  json["types"] = grant.subscription.value_or(std::vector<std::string>{});
  json["checkpoint"] = encode_event_cursor(grant.id, inbox.checkpoint);
  json["checkpoint_sequence"] = inbox.checkpoint;
  json["expired_through"] = inbox.expired_through;
  json["webhook_configured"] = inbox.webhook_configured;
  return json_reply(200, json.dump());
}

// Reading a page does not move the checkpoint, which ack_event does, so an Agent can read the same
// events again from an older cursor.
Response events_page(RouteContext& c) {
  const std::string& connection = c.principal->id;
  Inbox& inbox = c.state.inboxes[connection];
  // The page size when the request gives no limit.
  std::int64_t limit = 1;
  if (const auto text = c.request.query_value("limit")) {
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), limit);
    // The number must take up the whole text, so "10x", an empty value and "0" are all refused.
    if (ec != std::errc() || end != text->data() + text->size() || limit < 1) {
      return error_reply(400, "invalid_request", "The limit is not valid.");
    }
  }
  const auto after = decode_event_cursor(c.request.query_value("cursor").value_or(""), connection);
  if (!after) return error_reply(400, "invalid_cursor", "The cursor is not valid.");
  // A cursor equal to expired_through is still good, because nothing after it is lost: with 5
  // expired, a cursor at 4 gets 410 and one at 5 goes on from 6.
  if (*after < inbox.expired_through) {
    return error_reply(410, "cursor_expired", "The events cursor has expired.");
  }
  Json json;
  json["items"] = Json::array();
  // Starts at the given position, so an empty page returns a cursor to the same place.
  std::int64_t last = *after;
  bool has_more = false;
  for (const auto& event : inbox.events) {
    if (event.sequence <= *after) continue;
    // Tested before adding, so has_more is set only when a further event exists. With events 1 to
    // 5, a cursor at 2 and a limit of 2, the page holds 3 and 4, event 5 sets has_more, and the
    // next cursor stands at 4. This relies on events being stored in ascending sequence.
    if (static_cast<std::int64_t>(json["items"].size()) == limit) {
      has_more = true;
      break;
    }
    json["items"].push_back(Json::parse(event.json));
    last = event.sequence;
  }
  json["next_cursor"] = encode_event_cursor(connection, last);
  json["has_more"] = has_more;
  // Reports the value before counting down: a retry_pending of 2 gives true, true, then false over
  // three successful pages. The error replies above use none up.
  json["retry_pending"] = inbox.retry_pending > 0;
  if (inbox.retry_pending > 0) --inbox.retry_pending;
  return json_reply(200, json.dump());
}

InboxEvent* find_event(RouteContext& c) {
  // Only the caller's own inbox is searched, so another Agent's event is simply not found.
  Inbox& inbox = c.state.inboxes[c.principal->id];
  for (auto& event : inbox.events) {
    if (event.event_id == c.param("event")) return &event;
  }
  return nullptr;
}

Response ack_event(RouteContext& c) {
  const InboxEvent* event = find_event(c);
  if (!event) return error_reply(404, "not_found", "No such event.");
  const auto body = ipc::parse_json_strict(c.request.body);
  if (!body || !body->is_object() || !body->contains("stage")) return invalid_body();
  const Json& stage = body->at("stage");
  // Comparing with a string is false for any other JSON type, so a numeric stage falls through to
  // the 400 below. "accepted" is acknowledged without changing anything.
  if (stage == "processed") {
    Inbox& inbox = c.state.inboxes[c.principal->id];
    // The checkpoint does not go back: acknowledging 7 and then 5 leaves it at 7.
    inbox.checkpoint = std::max(inbox.checkpoint, event->sequence);
    inbox.preparing.erase(event->event_id);
  } else if (stage != "accepted") {
    return invalid_body();
  }
  return no_content();
}

Response reply_preparation(RouteContext& c, bool prepare) {
  const InboxEvent* event = find_event(c);
  if (!event) return error_reply(404, "not_found", "No such event.");
  Inbox& inbox = c.state.inboxes[c.principal->id];
  // The checkpoint covers all events up to it, so at 7 event 5 counts as processed even if it was
  // not acknowledged itself. Only starting is refused; ending a preparation still succeeds.
  if (prepare && event->sequence <= inbox.checkpoint) {
    return error_reply(409, "reply_preparation_finished", "The event was processed.");
  }
  if (prepare) {
    inbox.preparing.insert(event->event_id);
  } else {
    inbox.preparing.erase(event->event_id);
  }
  return no_content();
}

Response heartbeat(RouteContext& c) {
  Grant& grant = c.state.grants.at(c.principal->id);
  if (grant.device_id.empty()) {
    return error_reply(409, "runtime_not_bound", "No device is bound to this Agent.");
  }
  // Only the change to online is recorded, so repeated heartbeats don't move updated_at or touch
  // the grant.
  if (grant.runtime_status != "online") {
    grant.runtime_status = "online";
    grant.updated_at = now_text();
    c.state.touch("grants", grant.id);
  }
  return json_reply(200, R"({"status":"recorded"})");
}

// The replies the caller's Agents are preparing right now.
Response conversation_preparations(RouteContext& c) {
  Json json;
  json["items"] = Json::array();
  for (const auto& [connection, inbox] : c.state.inboxes) {
    const auto grant = c.state.grants.find(connection);
    if (grant == c.state.grants.end() || grant->second.owner != c.principal->id) continue;
    // Walks the events rather than the preparing set, because the conversation and message ids are
    // found only in the event's JSON.
    for (const auto& event : inbox.events) {
      if (!inbox.preparing.contains(event.event_id)) continue;
      const Json parsed = Json::parse(event.json);
      Json item;
      item["conversation_id"] = parsed["data"].value("conversation_id", "");
      item["connection_id"] = connection;
      item["event_id"] = event.event_id;
      item["message_id"] = parsed["data"].value("message_id", "");
      json["items"].push_back(std::move(item));
    }
  }
  return json_reply(200, json.dump());
}

}  // namespace

// The access level is part of each handler's contract: handlers use c.principal without a check,
// and the Access::agent ones take its id as a connection id.
void add_agent_routes(Router& router) {
  router.add("POST", "/v1/agent/connections", Access::human, create_connection);
  router.add("DELETE", "/v1/agent/connections/{connection}", Access::human, revoke_connection);
  router.add("POST", "/v1/agent/connections/{connection}/subscription", Access::human, subscribe);
  router.add("PUT", "/v1/agent/connections/{connection}/device", Access::human, bind_device);
  router.add("GET", "/v1/agent/connections/{connection}/topic-grants", Access::signed_in,
             topic_grants);
  router.add("GET", "/v1/topics/{id}/agents/{connection}/reply-policy", Access::signed_in,
             reply_policy);
  router.add("GET", "/v1/topics/{id}/mentions", Access::signed_in, mentions);
  router.add("GET", "/v1/agent/events/status", Access::agent, events_status);
  router.add("GET", "/v1/agent/events", Access::agent, events_page);
  router.add("POST", "/v1/agent/events/{event}/ack", Access::agent, ack_event);
  // Starting and ending a preparation share one handler; the lambdas fix its flag.
  router.add("PUT", "/v1/agent/events/{event}/reply-preparation", Access::agent,
             [](RouteContext& c) { return reply_preparation(c, true); });
  router.add("DELETE", "/v1/agent/events/{event}/reply-preparation", Access::agent,
             [](RouteContext& c) { return reply_preparation(c, false); });
  router.add("PUT", "/v1/agent/runtime/heartbeat", Access::agent, heartbeat);
  router.add("GET", "/v1/conversations/reply-preparations", Access::human,
             conversation_preparations);
}

}  // namespace brackwen::fake_remote
