// The worker's roster report as the Daemon reads it: the two programs meet
// only through this JSON, so the Daemon's inventory reader must take every
// report the worker makes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "runtime/records/managed_agents.h"
#include "testing/temp_dir.h"
#include "testing/worker/test_repo.h"
#include "worker/registry/roster.h"
#include "worker/registry/text_rules.h"

namespace brackwen::testing {
namespace roster_inventory_test {

namespace fs = std::filesystem;

// Both tests write a managed-agents.json into a temporary state directory, have
// worker::roster_report turn it into a report for one API origin and sender, and pass that text
// unchanged to records::read_inventory. The assertions look only at the parsed inventory, so a
// change on either side that breaks the shared format fails here. The first test covers
// credentials, origin spelling and a paused entry. The second uses a real git worktree and asks
// for the report twice, before and after its branch changes.
const std::string kHex = "0123456789abcdef0123456789abcdef";
const std::string kToken = std::string(build::kAgentTokenPrefix) + std::string(42, 'B') + "A";

// The ASSERT makes a failed chmod return from this helper alone; the calling test carries on with
// the failure recorded.
void write_private(const fs::path& path, const std::string& bytes) {
  // The stream is a temporary, so the bytes are flushed and the file closed by the end of this
  // statement, before the mode is set.
  std::ofstream(path, std::ios::binary) << bytes;
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
}

TEST(RosterInventoryTest, TheDaemonReadsTheWorkersRoster) {
  TempDir temp;
  const fs::path root = temp.path() / "state";
  const fs::path creds = temp.path() / "creds";
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(creds.c_str(), 0700), 0);
  // Only "a" gets a token file. The newline is not part of the token: the inventory must give back
  // kToken without it.
  write_private(creds / "a.token", kToken + "\n");

  nlohmann::json entries = nlohmann::json::array();
  for (const std::string id : {"a", "b"}) {
    entries.push_back({{"id", id},
                       {"name", "Agent " + id},
                       {"repo", "/srv/" + id},
                       {"baseline", "main"},
                       {"branch", worker::managed_branch_name(id, kHex)},
                       {"apiOrigin", "https://API.example.com:443"},
                       {"connectionId", "agtc_" + std::string(31, '0') + (id == "a" ? "1" : "2")},
                       {"topicId", "topic_" + kHex},
                       {"senderId", "usr_" + kHex},
                       {"deviceId", "dev_" + kHex},
                       {"credentialFile", (creds / (id + ".token")).string()},
                       {"harness", "jcode"},
                       {"jcode", "/usr/bin/jcode"},
                       {"paused", id == "b"}});
  }
  write_private(root / "managed-agents.json", entries.dump());

  auto report = worker::roster_report(
      root.string(), worker::RosterFilter{"https://api.example.com", "usr_" + kHex});
  ASSERT_TRUE(report.ok());
  auto inventory = records::read_inventory(*report);
  ASSERT_TRUE(inventory.ok()) << inventory.error().message;
  ASSERT_EQ(inventory->entries.size(), 2u);
  const records::WorkerEntry& a = inventory->entries[0];
  EXPECT_EQ(a.alias, "a");
  EXPECT_EQ(a.base, "https://api.example.com");
  EXPECT_EQ(a.token, kToken);
  EXPECT_TRUE(a.runnable);
  ASSERT_TRUE(a.workspace.has_value());
  EXPECT_EQ(a.workspace->owner, "usr_" + kHex);
  EXPECT_EQ(a.workspace->mode, "project");
  const records::WorkerEntry& b = inventory->entries[1];
  // The paused entry stays in the inventory, in file order, but is not runnable and carries an
  // empty token.
  EXPECT_FALSE(b.runnable);
  EXPECT_EQ(b.token, "");
  ASSERT_TRUE(inventory->runtime.has_value());
  EXPECT_EQ(inventory->runtime->get()["agents"][1]["status"], "paused");
}

TEST(RosterInventoryTest, AManagedCheckoutOnItsBranchIsOfferedAsAvailable) {
  worktree::test::RepoFixture repo;
  const std::string branch = worker::managed_branch_name("a1", kHex);
  worktree::test::git_ok(repo.project(), {"worktree", "add", "-q", "--no-track", "-b", branch,
                                          repo.checkout(), "main"});
  // Git creates the directory under the process's umask; replacing the permissions makes it
  // exactly 0700 wherever the test runs.
  fs::permissions(repo.checkout(), fs::perms::owner_all, fs::perm_options::replace);
  const nlohmann::json entry = {{"id", "a1"},
                                {"name", "Agent"},
                                {"repo", repo.project().string()},
                                {"baseline", "main"},
                                {"branch", branch},
                                {"apiOrigin", "https://api.example.com"},
                                {"connectionId", "agtc_" + kHex},
                                {"topicId", "topic_" + kHex},
                                {"senderId", "usr_" + kHex},
                                {"deviceId", "dev_" + kHex},
                                {"credentialFile", "/nowhere/token"},
                                {"harness", "jcode"},
                                {"jcode", "/usr/bin/jcode"}};
  write_private(repo.state() / "managed-agents.json", nlohmann::json::array({entry}).dump());
  // Each call builds a fresh report, so it sees the checkout as it is at that moment. The checks
  // are EXPECTs because an ASSERT cannot be used in a lambda that returns a value.
  const auto offered = [&] {
    auto report = worker::roster_report(
        repo.state().string(), worker::RosterFilter{"https://api.example.com", "usr_" + kHex});
    EXPECT_TRUE(report.ok());
    auto inventory = records::read_inventory(report.ok() ? *report : "");
    EXPECT_TRUE(inventory.ok() && inventory->entries.at(0).workspace.has_value());
    return inventory.ok() && inventory->entries.at(0).workspace->available;
  };
  EXPECT_TRUE(offered());
  // The new branch starts at the same commit with the same files, so the branch name is all that
  // differs between the two answers.
  worktree::test::git_ok(repo.checkout(), {"checkout", "-q", "-b", "elsewhere"});
  EXPECT_FALSE(offered());
}

}  // namespace roster_inventory_test
}  // namespace brackwen::testing
