/*
 * Exercises the turn helpers against a real state directory. The fixture writes registry entries
 * and loads them through load_local_enrollment, so each context also holds the worker lock. Tests
 * then either alter the entry inside the context, to reach cases the registry would not serve, or
 * rewrite the registry file, to test the re-read. Expected scopes are built by hand and hashed
 * with json_digest.
 */
#include "worker/turn/turn_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "local-ipc/json/timestamp.h"
#include "testing/worker/management_test_support.h"

namespace brackwen::worker::test {
namespace {

using std::chrono::seconds;

json::Timestamp at(std::int64_t unix_seconds, std::uint32_t nanos = 0) {
  return json::Timestamp{std::chrono::sys_seconds(seconds(unix_seconds)), nanos};
}

class TurnHelpersTest : public RunnableStateTest {
 protected:
  // Replaces the registry with this one entry and enrolls for real. The worker lock is held until
  // the returned context is destroyed, so a second load for the same Agent has to wait for that.
  RunContext load(const StateJson& e) {
    write_entries({e});
    auto context = load_local_enrollment(root_path_.string(), kOrigin, connection(1));
    EXPECT_TRUE(context.ok()) << (context.ok() ? "" : context.error());
    return std::move(context).value();
  }
  // A member of the served entry changed as in the file, binding and all.
  static void change_entry(RunContext& context, const std::string& name, StateJson value) {
    // Only the context changes; the file on disk keeps the old entry. The config is parsed again
    // from `raw` so that the digest, which uses `raw`, and the checks, which use the config, see
    // the same value.
    context.entry.raw[name] = std::move(value);
    auto bound = ipc::read_managed_agent_config(context.entry.raw);
    ASSERT_TRUE(bound.ok()) << name;
    context.entry.config = std::move(bound).value();
  }
  // The scope array of the owner's direct message `dm_`, written out: a
  // journal that outlives a release must still find its sessions under the
  // same scope.
  static StateJson owner_dm_scope(const RunContext& context, bool workspace_read) {
    // In order: binding, route, entry digest, guard (null), sender is the owner, workspace read.
    // The time is that of `dm_`, 1700000000 seconds after the epoch.
    return StateJson::array(
        {context.binding,
         StateJson::array({"agent_dm", kOwner, "conv_1", "2023-11-14 22:13:20 UTC"}),
         json_digest(context.entry.raw), nullptr, true, workspace_read});
  }
  DirectRoute dm_{kOwner, "conv_1", at(1700000000)};
  // Half a second in the participation time and no grant start, so the Topic route covers both a
  // fraction and a null.
  TopicRoute topic_route_{"topic_" + kHex, "conv_2", at(1700000000, 500000000), std::nullopt};
};

// The fraction grows in groups of three digits: none for zero, 3 for 500000000 ns, 6 for 123456000
// ns and 9 for 1 ns.
TEST(ScopeTimestamp, WritesTheShortestExactFraction) {
  const std::pair<json::Timestamp, std::string> cases[] = {
      {at(0), "1970-01-01 00:00:00 UTC"},
      {at(1700000000, 500000000), "2023-11-14 22:13:20.500 UTC"},
      {at(1700000000, 123456000), "2023-11-14 22:13:20.123456 UTC"},
      {at(1700000000, 1), "2023-11-14 22:13:20.000000001 UTC"},
  };
  for (const auto& [time, text] : cases) EXPECT_EQ(scope_timestamp_text(time), text);
}

TEST_F(TurnHelpersTest, SenderMatchesOnlyTheOwnerOnTheAgentsOwnRoute) {
  // The registry serves no such entry today; the helpers still follow it.
  RunContext context = load(runnable("a", 1));
  // With the flag on, workspace read depends on the match alone, so one expected value serves both
  // helpers below.
  change_entry(context, "workspaceRead", true);
  const std::string stranger = "usr_" + std::string(32, 'f');
  struct Case {
    TurnRoute route;
    std::string user;
    bool matches;
  };
  // The refusals cover the owner on a stranger's direct route, a stranger on their own, a stranger
  // in the linked Topic, and the owner in another Topic.
  const Case cases[] = {
      {dm_, kOwner, true},
      {DirectRoute{stranger, "conv_1", std::nullopt}, kOwner, false},
      {DirectRoute{stranger, "conv_1", std::nullopt}, stranger, false},
      {topic_route_, kOwner, true},
      {topic_route_, stranger, false},
      {TopicRoute{"topic_" + std::string(32, 'e'), "conv_2", at(0), std::nullopt}, kOwner, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entry_matches_sender(context, c.route, c.user), c.matches) << c.user;
    EXPECT_EQ(entry_allows_workspace_read(context, c.route, c.user), c.matches) << c.user;
  }
}

TEST_F(TurnHelpersTest, WorkspaceReadNeedsTheBooleanTrue) {
  // A flag of another type breaks the entry: no run is served with it.
  for (const StateJson& flag : {StateJson("true"), StateJson(1)}) {
    StateJson e = runnable("a", 1);
    e["workspaceRead"] = flag;
    write_entries({e});
    EXPECT_FALSE(load_local_enrollment(root_path_.string(), kOrigin, connection(1)).ok())
        << flag.dump();
  }
  RunContext context = load(runnable("a", 1));
  // The sender still matches, so the refusal below can come only from the flag.
  change_entry(context, "workspaceRead", false);
  EXPECT_TRUE(entry_matches_sender(context, dm_, kOwner));
  EXPECT_FALSE(entry_allows_workspace_read(context, dm_, kOwner));
}

TEST_F(TurnHelpersTest, TheScopeHasAFixedFormAndFollowsEveryInput) {
  RunContext context = load(runnable("a", 1));
  StateJson expected = owner_dm_scope(context, false);
  // The entry uses jcode without workspace read, so the two private-directory members follow the
  // six common ones.
  expected.push_back("private-cwd");
  expected.push_back(kOwner);
  const std::string scope = build_turn_scope(context, dm_, nullptr, kOwner);
  EXPECT_EQ(scope, json_digest(expected));
  EXPECT_EQ(scope, build_turn_scope(context, dm_, nullptr, kOwner));

  const StateJson guard = StateJson::array({"rev_1", 4});
  const std::string topic_scope = build_turn_scope(context, topic_route_, guard, kOwner);
  // The first three each vary one argument: the guard's number, the sender, or the grant start
  // from null to a time. The last is the direct-message scope.
  const std::string others[] = {
      build_turn_scope(context, topic_route_, StateJson::array({"rev_1", 5}), kOwner),
      build_turn_scope(context, topic_route_, guard, "usr_" + std::string(32, 'f')),
      build_turn_scope(
          context,
          TopicRoute{topic_route_.topic_id, "conv_2", topic_route_.participation_updated_at, at(1)},
          guard, kOwner),
      scope,
  };
  for (const auto& other : others) EXPECT_NE(topic_scope, other);

  // Any change of the entry (a setting, the harness) pins another scope.
  change_entry(context, "settings", {{"introduction", "hi"}});
  const std::string with_setting = build_turn_scope(context, dm_, nullptr, kOwner);
  EXPECT_NE(with_setting, scope);
  // Compared with the scope that already has the setting, so the harness is the only entry member
  // that differs. Leaving jcode also drops the two private-directory members.
  change_entry(context, "harness", "codex");
  EXPECT_NE(build_turn_scope(context, dm_, nullptr, kOwner), with_setting);
}

// Workspace read is the only thing that differs from the usual jcode entry, and the expected array
// ends after its six common members.
TEST_F(TurnHelpersTest, AJcodeAgentWithWorkspaceReadHasNoPrivateDirectoryMembers) {
  RunContext context = load(runnable("a", 1));
  change_entry(context, "workspaceRead", true);
  EXPECT_EQ(build_turn_scope(context, dm_, nullptr, kOwner),
            json_digest(owner_dm_scope(context, true)));
}

TEST_F(TurnHelpersTest, TheTurnLockIsTakenOnce) {
  RunContext context = load(runnable("a", 1));
  auto first = lock_agent_turn(context);
  ASSERT_TRUE(first.ok()) << first.error();
  // A git or jcode child must not inherit the lock and hold it past the run.
  EXPECT_NE(::fcntl(first->get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(context.worker_lock.get(), F_GETFD) & FD_CLOEXEC, 0);
  // The second attempt comes from the same process, so the lock must exclude other handles and not
  // just other processes.
  auto second = lock_agent_turn(context);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "operation would block");
  // Assigning an error destroys the held handle, which releases the lock for the next attempt.
  first = fail(RunError("released"));
  EXPECT_TRUE(lock_agent_turn(context).ok());
}

TEST_F(TurnHelpersTest, SessionDirectoriesArePrivateAndMadeOnce) {
  RunContext context = load(runnable("a", 1));
  const std::string scope(64, 'c');
  auto made = ensure_native_sessions_dir(context, scope);
  ASSERT_TRUE(made.ok()) << made.error();
  const std::string agent_dir = context.root_path + "/native-sessions-a";
  EXPECT_EQ(made->path, agent_dir + "/" + scope);
  for (const std::string& path : {agent_dir, made->path}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask includes the set-user-ID, set-group-ID and sticky bits, so a directory with one of
    // those set fails as well.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << path;
  }
  // Both levels exist by now, so this takes the path where "already exists" is accepted.
  EXPECT_TRUE(ensure_native_sessions_dir(context, scope).ok());
  // One digit short, upper case, one digit long, and a slash in a text of the right length, so the
  // last is refused for its character alone.
  for (const std::string& bad : {std::string(63, 'c'), std::string(64, 'C'), std::string(65, 'c'),
                                 std::string(63, 'c') + "/"}) {
    auto refused = ensure_native_sessions_dir(context, bad);
    ASSERT_FALSE(refused.ok()) << bad;
    // Comparing with a text looks at the stop line only; the refused reason and step are not
    // checked.
    EXPECT_EQ(refused.error(), "invalid data");
  }
}

TEST_F(TurnHelpersTest, TheEntryRecheckFailsOnceTheEntryChangedOrWent) {
  StateJson e = runnable("a", 1);
  RunContext context = load(e);
  EXPECT_TRUE(load_managed_entry_for_turn(context).ok());
  EXPECT_EQ(require_entry_text(context.entry.config.harness).value(), "jcode");
  EXPECT_EQ(require_entry_text(context.entry.config.codex).error(), kIncompleteEnrollment);

  // A new name has no effect on how the turn would run, yet it must fail the recheck because the
  // whole raw entry is compared.
  e["name"] = "Renamed";
  write_entries({e});
  EXPECT_EQ(load_managed_entry_for_turn(context).error(), "permission denied");
  // With the entry gone the load itself fails, hence "invalid data" rather than the "permission
  // denied" of a changed entry.
  write_entries({});
  EXPECT_EQ(load_managed_entry_for_turn(context).error(), "invalid data");
}

}  // namespace
}  // namespace brackwen::worker::test
