/*
 * Applies each change to a fresh copy of one sample entry, then compares the exact JSON text
 * written and checks that parsing the changed value again gives the binding the change left
 * behind. The sample has a member the worker does not know and lacks others, so a change that
 * dropped or added something else would show in the text.
 */
#include "worker/registry/managed_entry_changes.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "worker/registry/state_write.h"

namespace brackwen::worker {
namespace {

TEST(ManagedEntryChanges, SetOneMemberInBothFormsAndKeepTheRest) {
  // A member the worker does not know, and none of `paused` or `settings`.
  const StateJson read = StateJson::parse(
      R"({"id":"a","later":{"z":1,"a":[2]},"revision":3,"workspaceFull":true,"workspaceRead":true})");
  // Input order does not survive writing: `later` is given as z, a and expected as a, z. The
  // revision used is the largest 64-bit unsigned value, which a trip through a signed or floating
  // type would spoil.
  const struct {
    const char* name;
    std::function<void(ManagedEntry&)> change;
    std::string written;
  } cases[] = {
      {"revision", [](ManagedEntry& e) { set_entry_revision(e, 18446744073709551615u); },
       R"({"id":"a","later":{"a":[2],"z":1},"revision":18446744073709551615,)"
       R"("workspaceFull":true,"workspaceRead":true})"},
      {"paused", [](ManagedEntry& e) { set_entry_paused(e, true); },
       R"({"id":"a","later":{"a":[2],"z":1},"paused":true,"revision":3,"workspaceFull":true,)"
       R"("workspaceRead":true})"},
      {"settings",
       [](ManagedEntry& e) {
         set_entry_settings(e, {"N", "", "direct-only", "disabled", true, 0});
       },
       R"({"id":"a","later":{"a":[2],"z":1},"revision":3,"settings":{"contextMessages":0,)"
       R"("introduction":"","lazyLoading":true,"name":"N","newMessages":"direct-only",)"
       R"("replyPolicy":"disabled"},"workspaceFull":true,"workspaceRead":true})"},
      {"workspace read", withdraw_workspace_read,
       R"({"id":"a","later":{"a":[2],"z":1},"revision":3,"workspaceRead":false})"},
  };
  for (const auto& c : cases) {
    auto bound = ipc::read_managed_agent_config(read);
    ASSERT_TRUE(bound.ok());
    ManagedEntry entry{read, *bound};
    c.change(entry);
    EXPECT_EQ(*serialize_state_json(entry.raw), c.written) << c.name;
    // The binding is what reading the rewritten file gives.
    EXPECT_EQ(ipc::read_managed_agent_config(entry.raw).value(), entry.config) << c.name;
  }
}

}  // namespace
}  // namespace brackwen::worker
