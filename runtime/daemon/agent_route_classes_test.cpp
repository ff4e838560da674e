/*
 * Pins down the three request checks with tables of cases, each pairing a request with its
 * expected outcome. Results are flattened to one string or bool, so that a match, a refusal and an
 * error code can be compared in the same column. A failing case prints the request data that
 * identifies it, and the loop goes on to the remaining rows.
 */
#include "runtime/daemon/agent_route_classes.h"

#include <gtest/gtest.h>

#include "testing/token_fixtures.h"

namespace brackwen::daemon {
namespace {

// The prefix and 32 hex digits make 37 characters, so the substr(0, 36) case below is exactly one
// digit short.
const std::string kId = "agtc_0123456789abcdef0123456789abcdef";

LocalRequest request(std::string method, std::string target,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  LocalRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  return r;
}

// Turns a match into its route word, followed by the connection id for the three changing routes,
// so a wrong id fails the comparison as surely as a wrong route.
std::string kind_of(const std::optional<AgentsRouteMatch>& match) {
  if (!match) return "none";
  switch (match->kind) {
    case AgentsRoute::kList:
      return "list";
    case AgentsRoute::kInspector:
      return "inspector";
    case AgentsRoute::kSettings:
      return "settings " + match->connection_id;
    case AgentsRoute::kHide:
      return "hide " + match->connection_id;
    case AgentsRoute::kRemove:
      return "remove " + match->connection_id;
  }
  // Reached only by a value outside the enum, as each enumerator returns above.
  return "?";
}

TEST(AgentsRouteClass, Table) {
  // The classifier looks only at whether this header is present, so the value plays no part in the
  // outcome.
  const std::pair<std::string, std::string> local_read{"x-brackwen-local-read", "snapshot"};
  const struct {
    LocalRequest r;
    std::string expected;
  } cases[] = {
      {request("GET", "/local/v1/agents"), "list"},
      {request("GET", "/local/v1/agents/inspector"), "inspector"},
      {request("GET", "/local/v1/agents", {local_read}), "list"},
      {request("GET", "/local/v1/agents?"), "none"},
      {request("GET", "/local/v1/agents/"), "none"},
      {request("PUT", "/local/v1/agents/" + kId), "settings " + kId},
      {request("POST", "/local/v1/agents/" + kId + "/hide"), "hide " + kId},
      {request("DELETE", "/local/v1/agents/" + kId), "remove " + kId},
      {request("DELETE", "/local/v1/agents/" + kId, {local_read}), "none"},
      {request("DELETE", "/local/v1/agents/" + kId + "?x=1"), "none"},
      {request("GET", "/local/v1/agents/" + kId), "none"},
      {request("POST", "/local/v1/agents/" + kId), "none"},
      {request("PUT", "/local/v1/agents/" + kId.substr(0, 36)), "none"},
      {request("PUT", "/local/v1/agents/agtc_0123456789ABCDEF0123456789abcdef"), "none"},
      {request("DELETE", "/local/v1/agents/" + kId + "/hide"), "none"},
      {request("POST", "/local/v1/agents//hide"), "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind_of(classify_agents_route(c.r)), c.expected) << c.r.method << " " << c.r.target;
  }
}

TEST(ManagedAgentsRouteClass, Table) {
  // Each principal is dereferenced at once, so make_principal must accept these origins and
  // fixture tokens.
  const auto human = *auth::make_principal("https://api.tolve.example",
                                           ipc::fixtures::human_token("ann_0123456789"));
  // Differs from human only in the "/base" path of its origin, so its case passes the route and
  // caller checks and is refused by the last one.
  const auto prefixed = *auth::make_principal("https://api.tolve.example/base",
                                              ipc::fixtures::human_token("ann_0123456789"));
  const auto agent = *auth::make_principal("https://api.tolve.example",
                                           ipc::fixtures::agent_token("bot_0123456789"));
  const std::pair<std::string, std::string> expect{"x-brackwen-expect-actor", "human"};
  const struct {
    LocalRequest r;
    auth::Principal p;
    std::string expected;
  } cases[] = {
      {request("POST", "/local/v1/managed-agents/create", {expect}), human, "create"},
      {request("POST", "/local/v1/managed-agents/migrate", {expect}), human, "migrate"},
      {request("POST", "/local/v1/managed-agents/Create", {expect}), human, "not_found"},
      {request("POST", "/local/v1/managed-agents/create/", {expect}), human, "not_found"},
      {request("GET", "/local/v1/managed-agents/create", {expect}), human, "not_found"},
      {request("POST", "/local/v1/managed-agents/create?", {expect}), human, "not_found"},
      {request("POST", "/local/v1/managed-agents/create", {expect}), agent, "actor_mismatch"},
      {request("POST", "/local/v1/managed-agents/create"), human, "actor_mismatch"},
      {request("POST", "/local/v1/managed-agents/create", {expect, expect}), human,
       "actor_mismatch"},
      {request("POST", "/local/v1/managed-agents/create",
               {expect, {"x-brackwen-local-read", "snapshot"}}),
       human, "actor_mismatch"},
      {request("POST", "/local/v1/managed-agents/create", {expect}), prefixed,
       "agent_management_rejected"},
  };
  for (const auto& c : cases) {
    auto action = classify_managed_agents_route(c.r, c.p);
    // An accepted request gives its action word and a refused one its error code. The two sets of
    // words do not overlap in this table, so one column serves both.
    EXPECT_EQ(action.ok() ? *action : action.error().code, c.expected) << c.r.target;
  }
}

// Covers letter case, surrounding blanks and parameters on the accepted side, and a longer
// subtype, a repeated header, a control character and a missing header on the refused side.
TEST(JsonContentType, Table) {
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    bool accepted;
  } cases[] = {
      {{{"content-type", "application/json"}}, true},
      {{{"content-type", "Application/JSON; charset=utf-8"}}, true},
      {{{"content-type", " application/json\t;x"}}, true},
      {{{"content-type", "application/jsonx"}}, false},
      {{{"content-type", "application/json"}, {"content-type", "application/json"}}, false},
      {{{"content-type", "application/json\x7f"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    // The method and target are fillers, as the check reads the headers alone.
    LocalRequest r = request("POST", "/", c.headers);
    EXPECT_EQ(require_json_content_type(r).ok(), c.accepted)
        << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

}  // namespace
}  // namespace brackwen::daemon
