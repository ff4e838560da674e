/*
 * Tests the roster's routes and edits on a sample of two agents, and the inspector entry on one
 * agreeing set of inputs that is then spoiled one change at a time. JSON is compared as dumped
 * text, so the order of the keys is checked along with their values. sample() builds a new roster
 * on each call, which lets a test edit one and compare it with another.
 */
#include "runtime/agents/held_roster.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

namespace brackwen::agents {
namespace {

using json::Json;

const std::string kApi = "https://api.tolve.example";

records::Inventory sample() {
  records::Inventory roster;
  for (const char* alias : {"scout", "smith"}) {
    records::WorkerEntry entry;
    entry.base = kApi;
    // The second letter of the alias tells the ids apart, c for scout and m for smith; the first
    // letter is the same in both.
    entry.id = std::string("agtc_") + std::string(32, alias[1]);
    entry.alias = alias;
    entry.token = "token";
    entry.runnable = true;
    entry.binding = json::JsonValue(Json{{"AgentID", alias}});
    roster.entries.push_back(std::move(entry));
  }
  // Leaves smith without a binding, so the bindings route is expected to list scout alone.
  roster.entries[1].binding.reset();
  // The 7 is an element with no id that both edits must step over, and `extra` stands for members
  // they must leave as they are.
  roster.runtime = json::JsonValue(
      Json::parse(R"({"agents":[7,{"id":"scout","status":"online","online":true,"inboxReady":true,)"
                  R"("pendingWriteMessage":"x","extra":1},{"id":"smith"}],"other":true})"));
  return roster;
}

TEST(RuntimeBindingsAnswer, RoutesAndOrigins) {
  const std::optional<records::Inventory> held = sample();
  struct Case {
    std::optional<records::Inventory> roster;
    std::string path;
    std::string api_base;
    std::optional<std::string> body;  // none: the error below
    // Compared only in rows without a body.
    std::string code;
  };
  records::Inventory without_runtime = sample();
  without_runtime.runtime.reset();
  const Case cases[] = {
      {.roster = std::nullopt,
       .path = "/local/v1/runtime",
       .api_base = "",
       .body = std::nullopt,
       .code = "runtime_unavailable"},
      {.roster = std::nullopt,
       .path = "/local/v1/bindings",
       .api_base = kApi,
       .body = std::nullopt,
       .code = "runtime_unavailable"},
      {.roster = held,
       .path = "/local/v1/other",
       .api_base = "",
       .body = std::nullopt,
       .code = "not_found"},
      {.roster = without_runtime,
       .path = "/local/v1/runtime",
       .api_base = "",
       .body = std::nullopt,
       .code = "runtime_unavailable"},
      {.roster = held,
       .path = "/local/v1/runtime",
       .api_base = "",
       .body = held->runtime->get().dump(),
       .code = ""},
      {.roster = held,
       .path = "/local/v1/bindings",
       .api_base = kApi + ":443",
       .body = R"([{"AgentID":"scout"}])",
       .code = ""},
      {.roster = held, .path = "/local/v1/bindings", .api_base = "", .body = "[]", .code = ""},
      {.roster = held,
       .path = "/local/v1/bindings",
       .api_base = "not an origin",
       .body = "[]",
       .code = ""},
  };
  for (const Case& c : cases) {
    auto answer = runtime_bindings_answer(c.roster, c.path, c.api_base);
    if (c.body) {
      // ASSERT ends the test here, since the answer may not be dereferenced after a failure.
      ASSERT_TRUE(answer.ok()) << c.path;
      EXPECT_EQ(answer->get().dump(), *c.body) << c.path << " " << c.api_base;
    } else {
      ASSERT_FALSE(answer.ok()) << c.path;
      EXPECT_EQ(agents_error_code_name(answer.error().code), c.code) << c.path;
    }
  }
}

TEST(HeldRosterEdits, RevokedShowsAsNeedingAuthorizationAndDroppedDisappears) {
  records::Inventory roster = sample();
  // The edits take the id by reference while the drop erases the entry that holds it, so the test
  // passes its own copy.
  const std::string scout = roster.entries[0].id;
  mark_connection_revoked(roster, kApi, scout);
  EXPECT_EQ(roster.entries[0].token, "");
  EXPECT_FALSE(roster.entries[0].runnable);
  // Index 1 is scout, as the 7 comes first.
  EXPECT_EQ(roster.runtime->get()["agents"][1].dump(),
            R"({"id":"scout","status":"authorization_required","online":false,"extra":1})");

  records::Inventory unchanged = sample();
  // The id is right but the base is not, so neither edit may touch the roster.
  mark_connection_revoked(unchanged, "https://other.example", scout);
  drop_connection_from_status(unchanged, "https://other.example", scout);
  EXPECT_EQ(unchanged, sample());

  drop_connection_from_status(roster, kApi, scout);
  ASSERT_EQ(roster.entries.size(), 1u);
  EXPECT_EQ(roster.entries[0].alias, "smith");
  EXPECT_EQ(roster.runtime->get()["agents"].dump(), R"([7,{"id":"smith"}])");
}

TEST(BuildAgentInspectorEntry, OnlyWhenEntryBindingAndGrantAgree) {
  const std::string owner = "usr_" + std::string(32, '1');
  const std::string device = "dev_" + std::string(32, '2');
  const std::string topic = "topic_" + std::string(32, '3');
  const json::Timestamp now{std::chrono::sys_seconds{std::chrono::seconds{1'000'000}}, 0};
  records::WorkerEntry entry;
  entry.base = kApi;
  entry.id = "agtc_" + std::string(32, '4');
  entry.alias = "scout";
  // Positional: owner, available, path, mode, access, harness, revision. The dump below shows
  // "full" as the mode and "write" as the access.
  entry.workspace =
      records::Workspace{owner, true, "/work/worktree-scout", "full", "write", "jcode", 7};
  entry.binding = json::JsonValue(Json{
      {"AgentID", "scout"}, {"ConnectionID", entry.id}, {"DeviceID", device}, {"TopicID", topic}});
  records::Grant grant;
  grant.id = entry.id;
  grant.topic_id = topic;
  grant.device = records::GrantDevice{device};
  // One second ahead is enough to pass; the first change below moves it to `now` and expects a
  // refusal.
  grant.expires_at = json::Timestamp{now.seconds + std::chrono::seconds{1}, 0};

  auto built = build_agent_inspector_entry(entry, owner, grant, now);
  // The unspoiled inputs must be accepted first, or the refusals below would prove nothing.
  ASSERT_TRUE(built);
  EXPECT_EQ(
      built->get().dump(),
      R"({"access":"write","alias":"scout","available":true,"capability":"none",)"
      R"("deviceId":")" +
          device +
          R"(","harness":"jcode","mode":"full","path":"/work/worktree-scout","revision":"7"})");

  struct Change {
    const char* what;
    std::function<void(records::WorkerEntry&, records::Grant&)> apply;
  };
  // Not every change breaks a single rule: the alias "Scout" also disagrees with the binding and
  // the path.
  const Change changes[] = {
      {"expires now", [&](auto&, auto& g) { g.expires_at = now; }},
      {"no expiry", [](auto&, auto& g) { g.expires_at.reset(); }},
      {"revoked", [](auto&, auto& g) { g.revoked_at = "x"; }},
      {"relative path", [](auto& e, auto&) { e.workspace->path = "worktree-scout"; }},
      {"another Agent's path", [](auto& e, auto&) { e.workspace->path = "/w/worktree-smith"; }},
      {"another owner", [](auto& e, auto&) { e.workspace->owner = "usr_x"; }},
      {"another grant", [](auto&, auto& g) { g.id = "agtc_" + std::string(32, '5'); }},
      {"bad alias", [](auto& e, auto&) { e.alias = "Scout"; }},
      {"binding topic", [](auto& e, auto&) { e.binding->get()["TopicID"] = "topic_x"; }},
      {"no device", [](auto&, auto& g) { g.device.reset(); }},
  };
  for (const Change& c : changes) {
    // Each change works on its own copies, so they do not add up.
    records::WorkerEntry e = entry;
    records::Grant g = grant;
    c.apply(e, g);
    EXPECT_FALSE(build_agent_inspector_entry(e, owner, g, now)) << c.what;
  }
}

}  // namespace
}  // namespace brackwen::agents
