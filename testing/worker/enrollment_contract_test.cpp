// The enrollment over the worker program: an add killed while Git makes the
// Agent's checkout, after each of Git's steps, is finished by the next add
// with reuse; a checkout or branch holding anything that Git did not write
// for it is refused and kept.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/records/enrollment_request.h"
#include "testing/worker/served_agent.h"
#include "testing/worker/test_repo.h"
#include "testing/worker/worker_fixture.h"
#include "testing/worker/worker_process.h"

namespace brackwen::testing {
namespace {

namespace fs = std::filesystem;
using worktree::test::git_in;
using worktree::test::git_ok;
using worktree::test::read_text;
using worktree::test::write_file;

// Kills one add of an Agent partway, runs a second over the same state root, and checks what is
// left. A file in that root names the step at which the first add dies, and the enrollment record
// left there gives the branch that the rest of the case works with. Once the stop is lifted, a
// case may alter the checkout or the branch before the second add. The cases share the fake
// service, but each builds its own repository and state through a new PlannedAgent.
std::string enrolling_worker() {
  const char* dir = std::getenv("BRACKWEN_TEST_BIN_DIR");
  return std::string(dir ? dir : ".") + "/brackwen-worker-test";
}

// Agent "a" of the served connection, planned on a project whose commit
// holds an ignore file, a file and a folder, in that order for Git.
class PlannedAgent {
 public:
  // The file a.txt, which the test reads later, has to come from the fixture's own commit. In byte
  // order '.' sorts before 'a' and 'a' before 's', so .gitignore comes first and sub/b.txt last.
  explicit PlannedAgent(const fake_remote::FakeRemote& fake) : origin_(fake.origin()) {
    repo_.commit(".gitignore", "*.log\n");
    repo_.commit("sub/b.txt", "two\n");
    const fs::path creds = repo_.root() / "creds";
    fs::create_directory(creds);
    // Replacing the mode gives exactly 0700, whatever the umask left on the new directory.
    fs::permissions(creds, fs::perms::owner_all, fs::perm_options::replace);
    credential_ = (creds / "a.token").string();
    WorkerState::write_file(credential_, kToken + "\n");
    jcode_ = (repo_.root() / "jcode").string();
    WorkerState::write_file(jcode_, "#!/bin/sh\n");
  }

  // Two adds of one PlannedAgent differ in reuse and in the publish time, one hour ahead of the
  // call. The request carries the path of the token file, not the token. If the body cannot be
  // written, the test is marked failed and the worker still runs, with empty input.
  WorkerOutcome add(bool reuse) const {
    records::EnrollmentRequest request;
    request.options.id = "a";
    request.options.name = "Agent A";
    request.options.repo = repo_.project().string();
    request.options.baseline = "main";
    request.options.connection_id = connection(1);
    request.options.topic_id = kServedTopic;
    request.options.device_id = "dev_" + kHex;
    request.options.credential_file = credential_;
    request.options.jcode = jcode_;
    request.reuse = reuse;
    const auto publish =
        json::Timestamp::from_sys_time(std::chrono::system_clock::now() + std::chrono::hours(1));
    auto body = records::write_manage_request(request, "add", publish);
    EXPECT_TRUE(body.ok());
    WorkerProcess worker({{repo_.state().string(), "manage", origin_, kOwner},
                          HandleKind::kPipe,
                          HandleKind::kPipe,
                          body.ok() ? *body : "",
                          false},
                         enrolling_worker());
    return worker.wait();
  }

  // The file stays until let_git_run removes it, so that call must come before an add that is
  // meant to finish.
  void stop_git_after(const std::string& step) const {
    write_file(repo_.state() / "stand-in-git-stop", step + "\n");
  }
  void let_git_run() const { fs::remove(repo_.state() / "stand-in-git-stop"); }

  fs::path checkout() const { return repo_.state() / "worktree-a"; }
  std::string state_file(const std::string& name) const { return read_text(repo_.state() / name); }
  // The file's presence is enough before the second add, because this state root has one Agent at
  // most.
  bool listed() const { return fs::exists(repo_.state() / "managed-agents.json"); }
  const fs::path& project() const { return repo_.project(); }

 private:
  worktree::test::RepoFixture repo_;
  std::string origin_;
  std::string credential_;
  std::string jcode_;
};

TEST(EnrollmentContract, AnAddKilledWhileGitMakesTheCheckoutIsFinishedByTheNext) {
  fake_remote::FakeRemote fake;
  ASSERT_TRUE(fake.started());
  seed_served_agent(fake, 1);

  // What someone else did between the two adds, and whether it is still
  // there after the second; none: the second add finishes the Agent.
  struct Meddling {
    std::function<void(const PlannedAgent&, const std::string& branch)> make;
    std::function<bool(const PlannedAgent&, const std::string& branch)> kept;
  };
  const Meddling own_file{[](const PlannedAgent& a, const std::string&) {
                            write_file(a.checkout() / "notes.txt", "mine\n");
                          },
                          [](const PlannedAgent& a, const std::string&) {
                            return read_text(a.checkout() / "notes.txt") == "mine\n";
                          }};
  // The name matches *.log in the commit's .gitignore, so a plain git status would not show this
  // file, unlike notes.txt above.
  const Meddling ignored_file{[](const PlannedAgent& a, const std::string&) {
                                write_file(a.checkout() / "notes.log", "mine\n");
                              },
                              [](const PlannedAgent& a, const std::string&) {
                                return read_text(a.checkout() / "notes.log") == "mine\n";
                              }};
  // Nothing is added here: a tracked file holds other bytes than the commit does.
  const Meddling changed_file{[](const PlannedAgent& a, const std::string&) {
                                write_file(a.checkout() / ".gitignore", "*.tmp\n");
                              },
                              [](const PlannedAgent& a, const std::string&) {
                                return read_text(a.checkout() / ".gitignore") == "*.tmp\n";
                              }};
  // Set by make and compared by kept, which both hold it by reference.
  std::string user_commit;
  const Meddling own_commit{
      [&user_commit](const PlannedAgent& a, const std::string& branch) {
        // The new commit reuses main's tree, so its files equal main's and the commit id alone
        // shows the foreign work. update-ref then moves the branch without touching a checkout.
        user_commit =
            git_ok(a.project(), {"commit-tree", "main^{tree}", "-p", "main", "-m", "mine"});
        git_ok(a.project(), {"update-ref", "refs/heads/" + branch, user_commit});
      },
      [&user_commit](const PlannedAgent& a, const std::string& branch) {
        return git_ok(a.project(), {"rev-parse", "refs/heads/" + branch}) == user_commit;
      }};

  struct Row {
    const char* stop;
    // Borrowed from the locals above; null where the second add must succeed.
    const Meddling* meddling;
  };
  const Row rows[] = {
      {"branch made", nullptr},
      {"directory made", nullptr},
      {"linked", nullptr},
      {"registered", nullptr},
      {"part checked out", nullptr},
      {"registered", &own_file},
      {"part checked out", &ignored_file},
      {"part checked out", &changed_file},
      {"branch made", &own_commit},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.stop) + (row.meddling ? ", then meddled with" : ""));
    const PlannedAgent agent(fake);
    agent.stop_git_after(row.stop);
    const WorkerOutcome killed = agent.add(false);
    // SIGKILL is 9, so the status must be 137, while a refusal would give 1. Another status ends
    // the whole test, later rows included, because the rest of the row needs an interrupted add.
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
    agent.let_git_run();
    const nlohmann::json record =
        nlohmann::json::parse(agent.state_file("managed-a.enrollment.json"));
    ASSERT_TRUE(record.is_object());
    const std::string branch = record["branch"].get<std::string>();
    ASSERT_FALSE(agent.listed());
    if (row.meddling) row.meddling->make(agent, branch);

    const WorkerOutcome again = agent.add(true);
    if (row.meddling) {
      EXPECT_EQ(again.status, 1) << again.out;
      EXPECT_EQ(again.out, "");
      EXPECT_FALSE(agent.listed());
      EXPECT_TRUE(row.meddling->kept(agent, branch));
      continue;
    }
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    // The failed check above does not stop the row, and output that is not JSON would throw in the
    // parse below; the next rows still run.
    if (again.status != 0) continue;
    const auto answer = nlohmann::json::parse(again.out);
    EXPECT_EQ(answer["workspace"], fs::canonical(agent.checkout()).string());
    const auto entries = nlohmann::json::parse(agent.state_file("managed-agents.json"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["branch"], branch);
    // A finished add leaves the record file in place with JSON null in it, where the killed add
    // left an object.
    EXPECT_EQ(nlohmann::json::parse(agent.state_file("managed-a.enrollment.json")), nullptr);
    // The whole commit, nothing else, on the record's branch.
    EXPECT_EQ(read_text(agent.checkout() / "a.txt"), "one\n");
    EXPECT_EQ(read_text(agent.checkout() / "sub" / "b.txt"), "two\n");
    // With --ignored an ignored leftover would print a line too, so empty output means no changed,
    // untracked or ignored file.
    EXPECT_EQ(git_ok(agent.checkout(), {"status", "--porcelain", "--ignored"}), "");
    EXPECT_EQ(git_ok(agent.checkout(), {"symbolic-ref", "HEAD"}), "refs/heads/" + branch);
    // Git locks a worktree while it is being added, so a lock left by the killed add would show up
    // in this list.
    EXPECT_EQ(git_in(agent.project(), {"worktree", "list"}).out.find("locked"), std::string::npos);
  }
}

}  // namespace
}  // namespace brackwen::testing
