/*
 * Checks the roster item, its display helpers and the legacy configuration against real files and
 * locks in a state root. The fixture holds an entry and builds views that agree with it, so a test
 * changes one field, writes the file with put and sees which rule reacts. A fixed now_ is passed
 * into the status call, which makes the age limits exact.
 */
#include "worker/registry/agent_status.h"

#include <nlohmann/json.hpp>

#include "testing/worker/registry_test_support.h"
#include "worker/registry/text_rules.h"

namespace brackwen::worker::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

const std::string kHex = "0123456789abcdef0123456789abcdef";

class AgentStatusTest : public StateRootTest {
 protected:
  // The base set-up must run first because the directory made at the end lies under root_path_.
  // That directory is the checkout path of entry "a" and has to exist, since same_directory opens
  // it.
  void SetUp() override {
    StateRootTest::SetUp();
    now_ = system_clock::time_point(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 12h);
    entry_.id = "a";
    entry_.name = "Agent";
    entry_.repo = "/srv/a";
    entry_.baseline = "main";
    entry_.branch = managed_branch_name("a", kHex);
    entry_.api_origin = "https://api.example.com";
    entry_.connection_id = "agtc_" + kHex;
    entry_.harness = "jcode";
    entry_.revision = 7;
    ASSERT_EQ(::mkdir((root_path_ / "worktree-a").c_str(), 0700), 0);
  }
  // The workspace is spelled with an extra "." on purpose: the view is accepted only if
  // directories are compared and not path texts. A negative age puts lastSeen in the future.
  StateJson view(const std::string& status, bool online, bool ready, std::chrono::seconds ago) {
    return StateJson{
        {"id", "a"},
        {"repo", "/srv/a"},
        {"workspace", (root_path_ / "." / "worktree-a").string()},
        {"baseline", "main"},
        {"status", status},
        {"online", online},
        {"inboxReady", ready},
        {"lastSeen", format_rfc3339_seconds(json::Timestamp::from_sys_time(now_ - ago))},
        {"revision", 7},
    };
  }
  // Opens the root anew for each call, so the result reflects the files and locks as they are at
  // that moment.
  StateJson status(const ManagedConfig& entry) {
    const StateRoot root = open_root();
    return agent_status_entry(root, entry, now_);
  }
  // Status word, online, inboxReady shown, lastSeen shown.
  std::tuple<std::string, bool, bool, bool> summary(const ManagedConfig& entry) {
    const StateJson item = status(entry);
    return {item["status"], item["online"], item.contains("inboxReady"), item.contains("lastSeen")};
  }

  system_clock::time_point now_;
  ManagedConfig entry_;
};

// The full text is compared once to pin the order of the members and the absence of inboxReady and
// lastSeen. The other tests look only at the summary.
TEST_F(AgentStatusTest, WithoutAViewTheEntryIsConfigured) {
  const std::string root = fs::canonical(root_path_).string();
  EXPECT_EQ(status(entry_).dump(),
            R"({"baseline":"main","harness":"jcode","id":"a","name":"Agent","online":false,)"
            R"("repo":"/srv/a","repoName":"a","status":"configured","workspace":")" +
                root + R"(/worktree-a","workspaceAccess":"read-only"})");
  put("managed-a.view.json", "null");
  EXPECT_EQ(std::get<0>(summary(entry_)), "configured");
  // Three ways for a view to be unusable: cut-off JSON, a file one byte over the cap, and a member
  // of the wrong type. None may look like an absent view, which would give "configured".
  for (const std::string& bytes : {std::string("{\"id\":"), std::string(kStateFileCap + 1, ' '),
                                   std::string("{\"online\":\"yes\"}")}) {
    put("managed-a.view.json", bytes);
    EXPECT_EQ(std::get<0>(summary(entry_)), "status_unavailable");
  }
}

TEST_F(AgentStatusTest, TrustInAPublishedView) {
  using Summary = std::tuple<std::string, bool, bool, bool>;
  // A demoted view differs from a trusted one in the first three values but keeps lastSeen.
  const Summary trusted{"ready", true, true, true};
  const Summary connecting{"connecting", false, false, true};
  struct Case {
    const char* what;
    StateJson view;
    bool worker_lock_held;
    Summary expected;
  };
  // Exactly at the edge of kViewTrustWindow, so the 37 s case beside it shows that the limit is
  // inclusive.
  const StateJson fresh = view("ready", true, true, 36s);
  // The cases fall into two groups: a view of this entry that cannot be confirmed becomes
  // "connecting", while a view of another id or workspace is ignored and leaves "configured"
  // without lastSeen. The "ready but offline" case shows that the word alone is enough to call for
  // proof, and "stopped" that other words are not.
  const std::vector<Case> cases = {
      {.what = "36 s and held", .view = fresh, .worker_lock_held = true, .expected = trusted},
      {.what = "in the future",
       .view = view("ready", true, true, -5s),
       .worker_lock_held = true,
       .expected = trusted},
      {.what = "37 s",
       .view = view("ready", true, true, 37s),
       .worker_lock_held = true,
       .expected = connecting},
      {.what = "lock free", .view = fresh, .worker_lock_held = false, .expected = connecting},
      {.what = "other revision",
       .view =
           [&] {
             // A different revision means the worker runs on other settings than the entry now
             // has, so the view still belongs to the entry but is not trusted.
             auto v = fresh;
             v["revision"] = 8;
             return v;
           }(),
       .worker_lock_held = true,
       .expected = connecting},
      {.what = "ready but offline",
       .view = view("ready", false, false, 1s),
       .worker_lock_held = true,
       .expected = connecting},
      {.what = "stopped",
       .view = view("stopped", false, false, 1s),
       .worker_lock_held = true,
       .expected = {"stopped", false, false, true}},
      {.what = "other id",
       .view =
           [&] {
             auto v = fresh;
             v["id"] = "b";
             return v;
           }(),
       .worker_lock_held = true,
       .expected = {"configured", false, false, false}},
      {.what = "other workspace",
       .view =
           [&] {
             auto v = fresh;
             v["workspace"] = "/srv";
             return v;
           }(),
       .worker_lock_held = true,
       .expected = {"configured", false, false, false}},
  };
  for (const Case& c : cases) {
    put("managed-a.view.json", c.view.dump());
    // Declared inside the loop so that the lock is released before the next case; otherwise the
    // "lock free" case would find it held.
    std::optional<LockHolder> holder;
    if (c.worker_lock_held) holder.emplace(root_path_, "managed-a.worker-lock.json", false, 10s);
    EXPECT_EQ(summary(entry_), c.expected) << c.what;
  }

  put("managed-a.view.json", fresh.dump());
  // Changing only the access makes the entry ineligible for a view. The answer is "configured" and
  // not "connecting", which shows the view was set aside before the question of trust.
  ManagedConfig read_write = entry_;
  read_write.workspace_access = "read-write";
  EXPECT_EQ(std::get<0>(summary(read_write)), "configured");
}

TEST_F(AgentStatusTest, PausedEntries) {
  ManagedConfig paused = entry_;
  paused.paused = true;
  put("managed-a.view.json", view("ready", true, true, 1s).dump());
  // The view on disk claims to be ready and online, yet the pause replaces all of that and leaves
  // only lastSeen.
  EXPECT_EQ(summary(paused), std::make_tuple(std::string("paused"), false, false, true));
  {
    // Each lock is held in its own scope, so the two "pausing" answers come from one lock at a
    // time and the state is "paused" again afterwards.
    LockHolder worker(root_path_, "managed-a.worker-lock.json", false, 10s);
    EXPECT_EQ(std::get<0>(summary(paused)), "pausing");
  }
  {
    LockHolder turn(root_path_, "managed-a.turn-lock.json", false, 10s);
    EXPECT_EQ(std::get<0>(summary(paused)), "pausing");
  }
  EXPECT_EQ(std::get<0>(summary(paused)), "paused");
  // Nobody holds this lock, but the file's mode makes the probe fail, and a failed probe counts as
  // busy for a paused entry.
  put("managed-a.turn-lock.json", "", 0640);
  EXPECT_EQ(std::get<0>(summary(paused)), "pausing");
}

// Covers the edges of the name rule, where the root and a last part of ".." both show as "/", and
// of the time format, where half a second is ".5" and a whole second has no fraction.
TEST_F(AgentStatusTest, DisplayForms) {
  EXPECT_EQ(repo_display_name("/"), "/");
  EXPECT_EQ(repo_display_name("/srv/repo/"), "repo");
  EXPECT_EQ(repo_display_name("/srv/.."), "/");
  const auto t = json::Timestamp::from_sys_time(now_ + 500ms);
  EXPECT_EQ(format_rfc3339_seconds(t), "2026-03-01T12:00:00.5Z");
  EXPECT_EQ(format_rfc3339_seconds(json::Timestamp::from_sys_time(now_)), "2026-03-01T12:00:00Z");
}

TEST_F(AgentStatusTest, LegacyConfiguration) {
  const StateRoot root = open_root();
  // No file has been written yet, so this is the absent configuration, which is accepted although
  // it has no connection id.
  EXPECT_TRUE(read_worker_config(root).ok());
  auto workspace = [](const std::string& path, const std::string& id, const std::string& name) {
    return StateJson{{"path", path}, {"id", id}, {"name", name}};
  };
  // A configuration that meets the rules; the cases below change one key of it, so a refusal
  // points to that key.
  const StateJson base = {{"apiOrigin", "https://api.example.com"},
                          {"connectionId", "agtc_" + kHex},
                          {"credentialFile", "/c/t"},
                          {"deviceId", "dev_" + kHex},
                          {"workspaces", {workspace("/w/a", "a", "Main repo")}}};
  // Works on a copy, so base stays valid for later cases; a key that base lacks is added, which
  // gives the undeclared-key case.
  auto with = [&](const char* key, StateJson value) {
    StateJson v = base;
    v[key] = std::move(value);
    return v;
  };
  StateJson many = with("workspaces", StateJson::array());
  // One more than the limit of 64, with distinct paths and ids so that the count is the only rule
  // broken.
  for (int i = 0; i < 65; ++i) {
    many["workspaces"].push_back(
        workspace("/w/" + std::to_string(i), "w" + std::to_string(i), "W"));
  }
  // The two spellings in "same path twice" differ as text and have different ids, so only the
  // normalized comparison can refuse them.
  const struct {
    const char* what;
    StateJson value;
    bool ok;
  } cases[] = {
      {"valid", base, true},
      {"undeclared key", with("extra", 1), false},
      {"no device with a workspace", with("deviceId", ""), false},
      {"65 workspaces", many, false},
      {"same path twice",
       with("workspaces", {workspace("/w/a", "a", "A"), workspace("/w/./b/../a", "b", "B")}),
       false},
      {"parentheses in a name", with("workspaces", {workspace("/w/a", "a", "Main (old)")}), false},
      {"blank name", with("workspaces", {workspace("/w/a", "a", "  ")}), false},
      {"bad connection", with("connectionId", "agtc_1"), false},
  };
  for (const auto& c : cases) {
    put("config.json", c.value.dump());
    EXPECT_EQ(read_worker_config(root).ok(), c.ok) << c.what;
  }
  // The text is read as written: a key given twice is refused, a null list
  // of workspaces is none.
  const std::string head = R"({"apiOrigin":"https://api.example.com","connectionId":"agtc_)" +
                           kHex + R"(","credentialFile":"/c/t")";
  // These are raw texts because a JSON object built in memory cannot hold the same key twice. The
  // last one lacks a workspace name, which is refused as well.
  const struct {
    std::string text;
    bool ok;
  } texts[] = {
      {head + R"(,"workspaces":null})", true},
      {head + R"(,"name":"A","name":"A"})", false},
      {head + R"(,"deviceId":"dev_)" + kHex + R"(","workspaces":[{"path":"/w/a","id":"a"}]})",
       false},
  };
  for (const auto& c : texts) {
    put("config.json", c.text);
    EXPECT_EQ(read_worker_config(root).ok(), c.ok) << c.text;
  }
  put("config.json", base.dump());
  // Another connection id passes and the configured one does not; no retired marker exists here,
  // so the id alone decides.
  EXPECT_TRUE(
      *legacy_config_device_check(root_path_.string(), "a", "agtc_" + std::string(32, 'f')));
  EXPECT_FALSE(*legacy_config_device_check(root_path_.string(), "a", "agtc_" + kHex));
  // No connection id is given, yet the unreadable configuration still yields an error rather than
  // a yes.
  put("config.json", "{");
  EXPECT_EQ(legacy_config_device_check(root_path_.string(), "a", "").error(),
            RegistryError::kConfig);
  // A relative root path is refused before any file is opened, hence kState even though the
  // configuration on disk is broken too.
  EXPECT_EQ(legacy_config_device_check("rel", "a", "").error(), RegistryError::kState);
}

}  // namespace
}  // namespace brackwen::worker::test
