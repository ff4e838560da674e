// The control API under "/__fake/": only tests call it. Its requests are not
// logged, never meet a fault and carry no actor header.
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "local-ipc/json_strict.h"
#include "testing/fake_remote/faults.h"
#include "testing/fake_remote/realtime.h"
#include "testing/fake_remote/records.h"
#include "testing/fake_remote/request_log.h"
#include "testing/fake_remote/router.h"

namespace brackwen::fake_remote {

namespace {

// Thrown by the seeding helpers at any depth for input that is valid JSON but breaks a rule;
// with_json turns it into a 400 carrying this message.
struct SeedError {
  std::string message;
};

// An absent id and an empty one are treated alike and get a generated id. An id that is not a
// string makes the JSON library throw, which ends as a 400.
std::string id_or_new(FakeState& state, const Json& json, std::string_view prefix) {
  const std::string id = json.value("id", "");
  return id.empty() ? state.new_id(prefix) : id;
}

// The kind follows from the token's prefix alone, so a token with neither prefix cannot be seeded.
PrincipalKind kind_of_token(const std::string& token) {
  if (token.starts_with(build::kHumanTokenPrefix)) return PrincipalKind::human;
  if (token.starts_with(build::kAgentTokenPrefix)) return PrincipalKind::agent;
  throw SeedError{"a token must start with the Human or the Agent prefix"};
}

void seed_user(FakeState& state, const Json& json) {
  User user;
  user.id = id_or_new(state, json, "usr_");
  user.name = json.value("name", user.id);
  user.email = json.value("email", user.id + "@example.test");
  user.status = json.value("status", "active");
  user.updated_at = now_text();
  state.users[user.id] = user;
  state.touch("friends", user.id);
}

void seed_token(FakeState& state, const Json& json) {
  const std::string token = json.at("token").get<std::string>();
  Principal principal{kind_of_token(token), json.at("principal").get<std::string>()};
  // A Human token has to name a "usr_" id and an Agent token an "agtc_" id. Only the prefix is
  // compared; whether the principal has been seeded is not looked up.
  const std::string_view expected = principal.kind == PrincipalKind::human ? "usr_" : "agtc_";
  if (!principal.id.starts_with(expected)) {
    throw SeedError{"the token's prefix does not fit its principal " + principal.id};
  }
  state.tokens[token] = principal;
}

void seed_topic(FakeState& state, const Json& json) {
  Topic topic;
  topic.id = id_or_new(state, json, "topic_");
  topic.conversation_id = json.value("conversation_id", "");
  // The topic and its conversation have separate ids. Messages are addressed to the topic's id but
  // carry this conversation id, as message_from shows.
  if (topic.conversation_id.empty()) topic.conversation_id = state.new_id("conv_");
  topic.title = json.value("title", "");
  topic.state = json.value("state", "open");
  // The fallback is the value a new Topic starts with, so leaving the member out keeps the type's
  // own default.
  topic.owner = json.value("owner", topic.owner);
  topic.message_deletion_revision = json.value("message_deletion_revision", std::int64_t{0});
  topic.created_at = json.value("created_at", now_text());
  topic.updated_at = topic.created_at;
  // Each listed user is stored with the topic's creation time. The ids are not checked against the
  // seeded users.
  for (const auto& user : json.value("participants", Json::array())) {
    topic.participants[user.get<std::string>()] = topic.created_at;
  }
  state.topics[topic.id] = topic;
  state.touch("topics", topic.id);
}

void seed_dm(FakeState& state, const Json& json) {
  Conversation conversation;
  conversation.id = id_or_new(state, json, "conv_");
  conversation.members = json.value("members", std::vector<std::string>{});
  conversation.cleared_through_sequence = json.value("cleared_through_sequence", std::int64_t{0});
  conversation.created_at = json.value("created_at", now_text());
  conversation.updated_at = conversation.created_at;
  // The room's last sequence is raised to the cleared mark if needed and never lowered. With 4
  // stored and 12 cleared it becomes 12; with 20 stored it stays 20.
  auto& last = state.last_sequence[conversation.id];
  last = std::max(last, conversation.cleared_through_sequence);
  state.conversations[conversation.id] = conversation;
  state.touch("conversations", conversation.id);
}

// Friendship is stored in both directions, and both users are marked as changed. A pair with fewer
// than two entries makes at() throw and ends as a 400 before anything is stored; further entries
// are ignored.
void seed_friends(FakeState& state, const Json& pair) {
  const std::string a = pair.at(0).get<std::string>();
  const std::string b = pair.at(1).get<std::string>();
  state.friends[a].insert(b);
  state.friends[b].insert(a);
  state.touch("friends", a);
  state.touch("friends", b);
}

// Only the owner is required. Reading it with at() turns its absence into a 400, while the other
// members have fallbacks.
void seed_grant(FakeState& state, const Json& json) {
  Grant grant;
  grant.id = id_or_new(state, json, "agtc_");
  grant.owner = json.at("owner").get<std::string>();
  grant.topic_id = json.value("topic_id", "");
  grant.name = json.value("name", "");
  grant.description = json.value("description", "");
  grant.scopes = json.value("scopes", std::vector<std::string>{});
  grant.created_at = json.value("created_at", now_text());
  grant.updated_at = grant.created_at;
  // The default lifetime is 90 days, or 7,776,000 seconds. It is not derived from created_at, so
  // seeding an old creation time does not by itself produce an expired grant.
  grant.expires_at = json.value("expires_at", time_after(90 * 24 * 3600));
  grant.revoked_at = json.value("revoked_at", "");
  grant.device_id = json.value("device_id", "");
  grant.device_name = json.value("device_name", "");
  grant.runtime_status = json.value("runtime_status", "offline");
  // Absent and null both leave the subscription as a new Grant has it, while an empty array
  // assigns an empty list. Tests can therefore seed the two cases separately.
  if (json.contains("subscription") && !json.at("subscription").is_null()) {
    grant.subscription = json.at("subscription").get<std::vector<std::string>>();
  }
  grant.policy_revision = json.value("policy_revision", "");
  // These are topics beyond the grant's own topic_id. An entry without started_at takes the
  // grant's creation time, so created_at must be set before this loop.
  for (const auto& extra : json.value("topic_grants", Json::array())) {
    grant.topic_grants.push_back(TopicGrant{extra.at("topic_id").get<std::string>(),
                                            extra.value("started_at", grant.created_at)});
  }
  state.grants[grant.id] = grant;
  state.touch("grants", grant.id);
}

// Builds the message without storing it and hands back the room through the reference, since
// append_message needs both. The room is the id from the request, which for a topic differs from
// the message's conversation_id. Unknown rooms and unknown Agent authors throw SeedError.
Message message_from(const FakeState& state, const Json& json, std::string& room) {
  room = json.at("room").get<std::string>();
  Message message;
  // Topics are looked up first, so an id present in both maps is taken as a topic. A direct
  // conversation serves as its own conversation id.
  if (const auto topic = state.topics.find(room); topic != state.topics.end()) {
    message.conversation_id = topic->second.conversation_id;
  } else if (state.conversations.contains(room)) {
    message.conversation_id = room;
  } else {
    throw SeedError{"no room " + room};
  }
  const std::string author = json.at("author").get<std::string>();
  message.actor_id = author;
  // An Agent author must have a seeded grant, because the user it acts for is read from the
  // grant's owner. Any other author counts as a human acting for themselves and is not looked up.
  if (author.starts_with("agtc_")) {
    const auto grant = state.grants.find(author);
    if (grant == state.grants.end()) throw SeedError{"no Agent connection " + author};
    message.actor_type = "agent";
    message.principal_user_id = grant->second.owner;
  } else {
    message.actor_type = "human";
    message.principal_user_id = author;
  }
  // Members missing from the request stay empty here and are passed on that way to append_message.
  message.message_id = json.value("message_id", "");
  message.created_at = json.value("created_at", "");
  message.text = json.value("text", "");
  message.title = json.value("title", "");
  message.reply_to = json.value("reply_to", "");
  message.reply_request = json.value("reply_request", "");
  return message;
}

// The data member is stored as serialized text, "{}" when absent. The result is a reference
// obtained from the state, so callers should read it before changing the state again.
const InboxEvent& add_event_from(FakeState& state, const Json& json) {
  const std::string connection = json.at("connection").get<std::string>();
  const Json data = json.value("data", Json::object());
  return state.add_event(connection, json.at("type").get<std::string>(), json.value("topic_id", ""),
                         data.dump(), json.value("created_at", ""));
}

// Each section is optional, and items are stored as they are read. When one throws, the records
// before it remain, so a test that wants a clean start after a 400 has to reset.
void seed(FakeState& state, const Json& json) {
  // Order matters: principals before the records that name them.
  for (const auto& user : json.value("users", Json::array())) seed_user(state, user);
  for (const auto& topic : json.value("topics", Json::array())) seed_topic(state, topic);
  for (const auto& dm : json.value("dms", Json::array())) seed_dm(state, dm);
  for (const auto& pair : json.value("friends", Json::array())) seed_friends(state, pair);
  for (const auto& grant : json.value("grants", Json::array())) seed_grant(state, grant);
  for (const auto& token : json.value("tokens", Json::array())) seed_token(state, token);
  // Messages follow topics, direct conversations and grants because message_from looks up all
  // three. Moved earlier, a message in the same request would fail with "no room" or "no Agent
  // connection".
  for (const auto& item : json.value("messages", Json::array())) {
    std::string room;
    Message message = message_from(state, item, room);
    state.append_message(std::move(message), room);
  }
  for (const auto& event : json.value("events", Json::array())) add_event_from(state, event);
}

TicketOverride ticket_override_from(const Json& json) {
  TicketOverride ticket;
  ticket.refuse = json.value("refuse", false);
  ticket.status = json.value("status", ticket.status);
  ticket.code = json.value("code", ticket.code);
  // The pairs link a JSON member to the field it fills. Only members that are present are
  // assigned, which keeps "not overridden" distinct from an empty string. A present null is not a
  // string and gives a 400.
  for (const auto& [name, field] :
       {std::pair{"url", &ticket.url}, std::pair{"token", &ticket.token},
        std::pair{"channel", &ticket.channel}, std::pair{"expires_at", &ticket.expires_at},
        std::pair{"connect_reply", &ticket.connect_reply}}) {
    if (json.contains(name)) *field = json.at(name).get<std::string>();
  }
  return ticket;
}

// Runs `body` on the request's JSON; malformed input is a 400 that says why.
template <class F>
Response with_json(const Request& request, F&& body) {
  // Parsing comes first, so the body callback only sees valid JSON, though not necessarily an
  // object. Missing required members and wrong types surface as library exceptions and share the
  // "invalid_seed" code with SeedError. Other exception types pass through to the caller.
  auto parsed = ipc::parse_json_strict(request.body);
  if (!parsed) return error_reply(400, "invalid_json", "The body is not JSON.");
  try {
    return body(*parsed);
  } catch (const SeedError& error) {
    return error_reply(400, "invalid_seed", error.message);
  } catch (const nlohmann::json::exception& error) {
    return error_reply(400, "invalid_seed", error.what());
  }
}

}  // namespace

// Registers the handlers with control access. They capture no state of their own and reach
// everything through the RouteContext, which is why a reset can replace the state beneath them.
void add_control_routes(Router& router) {
  router.add("POST", "/__fake/seed", Access::control, [](RouteContext& c) {
    return with_json(c.request, [&](const Json& json) {
      seed(c.state, json);
      return no_content();
    });
  });
  router.add("POST", "/__fake/reset", Access::control, [](RouteContext& c) {
    // The origin has to survive the reset: start_grant builds the verification address from it,
    // and a fresh FakeState would lose it.
    const std::string origin = c.state.origin;
    c.state = FakeState{};
    c.state.origin = origin;
    // Faults, the request log and realtime live outside FakeState, so assigning a new state does
    // not clear them.
    c.faults.clear();
    c.log.clear();
    c.realtime.reset();
    return no_content();
  });
  router.add("POST", "/__fake/messages", Access::control, [](RouteContext& c) {
    return with_json(c.request, [&](const Json& json) {
      std::string room;
      // This needs its own statement: it fills room, which the next line passes on while moving
      // the message.
      Message message = message_from(c.state, json, room);
      return json_reply(201, message_json(c.state.append_message(std::move(message), room)).dump());
    });
  });
  router.add("POST", "/__fake/events", Access::control, [](RouteContext& c) {
    return with_json(c.request, [&](const Json& json) {
      // The event's json member is already serialized, so it is sent without a dump.
      return json_reply(201, add_event_from(c.state, json).json);
    });
  });
  router.add("POST", "/__fake/inbox", Access::control, [](RouteContext& c) {
    return with_json(c.request, [&](const Json& json) {
      // Indexing creates the inbox if the connection has none, so a test can configure it before
      // any event exists. The connection itself is not checked.
      Inbox& inbox = c.state.inboxes[json.at("connection").get<std::string>()];
      // Each fallback is the current value, so a request changes only the members it names.
      inbox.expired_through = json.value("expired_through", inbox.expired_through);
      inbox.webhook_configured = json.value("webhook_configured", inbox.webhook_configured);
      inbox.retry_pending = json.value("retry_pending", inbox.retry_pending);
      return no_content();
    });
  });
  // The owner configures (or, with an empty revision, clears) the reply
  // policy of an Agent the service created, as its Topic settings would.
  router.add("POST", "/__fake/reply-policy", Access::control, [](RouteContext& c) {
    return with_json(c.request, [&](const Json& json) {
      const auto grant = c.state.grants.find(json.at("connection").get<std::string>());
      if (grant == c.state.grants.end()) return error_reply(404, "not_found", "No such Agent.");
      // A missing revision acts like an empty one and clears the policy.
      grant->second.policy_revision = json.value("revision", "");
      c.state.touch("grants", grant->first);
      return no_content();
    });
  });
  router.add("POST", "/__fake/messages/edit", Access::control, [](RouteContext& c) {
    return with_json(c.request, [&](const Json& json) {
      const std::string id = json.at("message_id").get<std::string>();
      // Messages are grouped by conversation and the request gives only a message id, so every
      // group is searched until the first match. Only the text changes, and a request without text
      // returns the message as it was.
      for (auto& [conversation, room] : c.state.messages) {
        for (auto& message : room) {
          if (message.message_id != id) continue;
          message.text = json.value("text", message.text);
          return json_reply(200, message_json(message).dump());
        }
      }
      return error_reply(404, "not_found", "No such message.");
    });
  });
  router.add("GET", "/__fake/requests", Access::control,
             [](RouteContext& c) { return json_reply(200, c.log.to_json()); });
  router.add("DELETE", "/__fake/requests", Access::control, [](RouteContext& c) {
    c.log.clear();
    return no_content();
  });
  router.add("POST", "/__fake/faults", Access::control, [](RouteContext& c) {
    // The raw body goes to parse_fault, which reports its own error code and message, so with_json
    // is not used here.
    auto fault = parse_fault(c.request.body);
    if (!fault) return error_reply(400, fault.error().code, fault.error().message);
    Json json;
    // The id given to the fault is returned to the test.
    json["id"] = c.faults.add(std::move(*fault));
    return json_reply(201, json.dump());
  });
  router.add("DELETE", "/__fake/faults", Access::control, [](RouteContext& c) {
    c.faults.clear();
    return no_content();
  });
  router.add("POST", "/__fake/realtime/ticket", Access::control, [](RouteContext& c) {
    return with_json(c.request, [&](const Json& json) {
      // Each request builds a complete override from the defaults rather than merging into an
      // earlier one, so members left out do not carry over.
      c.realtime.set_ticket_override(ticket_override_from(json));
      return no_content();
    });
  });
  // Commands for the connected sessions of "principal" (of every principal
  // when it is absent); each answers {"sessions": how many it reached}.
  const auto session_command = [](SessionCommand::Kind kind) {
    // The kind is captured by value because the returned handler outlives this call. The inner
    // lambda may capture by reference, since with_json runs it before returning.
    return [kind](RouteContext& c) {
      return with_json(c.request, [&](const Json& json) {
        SessionCommand command;
        command.kind = kind;
        // Publish accepts any JSON value and sends its serialized form, "{}" when absent. Text
        // requires a string and uses it unchanged, so it can hold malformed frames. Drop needs
        // nothing beyond the kind.
        if (kind == SessionCommand::Kind::publish) {
          command.text = json.value("data", Json::object()).dump();
        } else if (kind == SessionCommand::Kind::text) {
          command.text = json.at("text").get<std::string>();
        } else if (kind == SessionCommand::Kind::oversized) {
          command.size = json.value("size", kDefaultOversizedFrame);
        }
        Json reply;
        reply["sessions"] = c.realtime.command(json.value("principal", ""), command);
        return json_reply(200, reply.dump());
      });
    };
  };
  router.add("POST", "/__fake/realtime/publish", Access::control,
             session_command(SessionCommand::Kind::publish));
  router.add("POST", "/__fake/realtime/send", Access::control,
             session_command(SessionCommand::Kind::text));
  router.add("POST", "/__fake/realtime/oversized", Access::control,
             session_command(SessionCommand::Kind::oversized));
  router.add("POST", "/__fake/realtime/drop", Access::control,
             session_command(SessionCommand::Kind::drop));
  router.add("GET", "/__fake/realtime", Access::control,
             [](RouteContext& c) { return json_reply(200, c.realtime.to_json()); });
  // The increment comes before the assignment, so both values end up equal: from revision 41,
  // revision and floor become 42, and a position taken at 41 lies below the floor.
  router.add("POST", "/__fake/changes/expire", Access::control, [](RouteContext& c) {
    // Every cursor handed out so far now answers 410; a cursor-less request
    // starts a fresh position.
    c.state.changes_floor = ++c.state.revision;
    return no_content();
  });
}

}  // namespace brackwen::fake_remote
