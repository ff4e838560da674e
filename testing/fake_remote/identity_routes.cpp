// Who the caller is: readiness, the status of a credential, realtime
// tickets and signing out.
#include <nlohmann/json.hpp>

#include "testing/fake_remote/realtime.h"
#include "testing/fake_remote/records.h"
#include "testing/fake_remote/router.h"

namespace brackwen::fake_remote {

namespace {

// Needs a principal, so it serves only routes that demand a credential. An Agent's principal id is
// also the key of its grant, and at() throws if that grant is absent; a Human gets a fixed list of
// scopes instead.
Json actor_answer(RouteContext& c) {
  const Principal& principal = *c.principal;
  Json actor;
  actor["type"] = kind_word(principal.kind);
  actor["id"] = principal.id;
  if (principal.kind == PrincipalKind::agent) {
    const Grant& grant = c.state.grants.at(principal.id);
    actor["topic_id"] = grant.topic_id;
    actor["scopes"] = grant.scopes;
  } else {
    actor["scopes"] = {"conversation.read", "message.send", "topic.read"};
  }
  Json json;
  json["actor"] = std::move(actor);
  return json;
}

Response agent_status(RouteContext& c) { return json_reply(200, actor_answer(c).dump()); }

// The actor, and for a Human the account behind it.
Response me(RouteContext& c) {
  Json json = actor_answer(c);
  if (c.principal->kind == PrincipalKind::human) {
    const auto found = c.state.users.find(c.principal->id);
    Json user = Json::object();
    user["id"] = c.principal->id;
    // A Human without an entry in users still gets a user object, holding only the id.
    if (found != c.state.users.end()) {
      user["display_name"] = found->second.name;
      user["email"] = found->second.email;
      user["status"] = found->second.status;
    }
    json["user"] = std::move(user);
  }
  return json_reply(200, json.dump());
}

// Serves both ticket routes; they differ in path and in the kind of caller their Access value
// admits, and the ticket is issued for whichever principal called.
Response realtime_ticket(RouteContext& c) { return c.realtime.issue_ticket(c.state, *c.principal); }

}  // namespace

void add_identity_routes(Router& router) {
  router.add("GET", "/health/ready", Access::anyone,
             [](RouteContext&) { return json_reply(200, R"({"status":"ready"})"); });
  router.add("GET", "/v1/agent/status", Access::signed_in, agent_status);
  // Who the credential acts as, in the same form.
  router.add("GET", "/v1/me", Access::signed_in, me);
  router.add("GET", "/v1/mobile/realtime/token", Access::human, realtime_ticket);
  router.add("GET", "/v1/realtime/token", Access::agent, realtime_ticket);
  router.add("DELETE", "/v1/auth/session", Access::signed_in, [](RouteContext& c) {
    // Relies on Access::signed_in for the header to be present, as an empty optional is not
    // checked here. The first seven characters, the length of "Bearer ", are cut off, and the
    // remainder is the key in tokens.
    const std::string token = c.request.header("authorization")->substr(7);
    c.state.tokens.erase(token);
    return no_content();
  });
}

}  // namespace brackwen::fake_remote
