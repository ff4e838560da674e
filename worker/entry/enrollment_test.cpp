/*
 * Drives "add" and "prepare" requests as JSON text through `enroll_managed_agent`, against a Git
 * project and a state root on disk, and judges them by the answer and by the files left behind.
 * The fixture builds the request, records what the jcode and service checks were asked, and lets a
 * test choose their answers. Interrupted adds are produced by moving the manual clock past the
 * publish deadline from inside the probe, which leaves a pending record that later requests
 * resume, compare or refuse. Tests that edit that record or the checkout must first make it this
 * way. The last test calls `read_enrollment_credential` directly, in a child process with its own
 * mounts.
 */
#include "worker/entry/enrollment.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "testing/manual_clock.h"
#include "testing/worker/management_test_support.h"
#include "testing/worker/test_repo.h"
#include "worker/entry/enroll_command.h"

namespace brackwen::worker::test {
namespace {

using C = ManageErrorCode;
using F = ManageFailure;
using worktree::test::git_ok;
using worktree::test::RepoFixture;

const std::string kTopic = "topic_" + kHex;
const std::string kDevice = "dev_" + kHex;

// A project, a state root, a jcode file, a credential file outside both,
// and in-process stand-ins for the jcode preflight and the service probe.
class EnrollmentTest : public ::testing::Test {
 protected:
  // Both checks accept by default. They capture `this` and read the answer members at call time,
  // so a test can change an answer between two requests.
  void SetUp() override {
    jcode_ = (repo_.root() / "jcode").string();
    std::ofstream(jcode_) << "#!/bin/sh\n";
    creds_ = repo_.root() / "creds";
    ASSERT_EQ(::mkdir(creds_.c_str(), 0700), 0);
    // The file ends in a newline that the token itself does not have. The prepare test expects the
    // probe to receive `kToken` alone, so the read has to drop it.
    credential_ = put(creds_ / "a.token", kToken + "\n");
    checks_.jcode = [this](const JcodeProcessCheck& check) -> Result<void, HarnessError> {
      // Recorded before the answer is chosen, so a refused preflight is counted too.
      jcode_checks_.push_back(check);
      if (jcode_answer_) return fail(*jcode_answer_);
      return {};
    };
    checks_.probe = [this](const EnrollmentProbeRequest& request) -> ManageResult<void> {
      probes_.push_back(request);
      // The hook runs while the request is still waiting for the service, which is the only point
      // where a test can change the clock in the middle of an add.
      if (on_probe_) on_probe_();
      if (probe_answer_) return fail(*probe_answer_);
      return {};
    };
  }
  static std::string put(const fs::path& path, const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes are written before
    // the mode is set and the path is handed out.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), 0600);
    return path.string();
  }
  // The options of a planned Agent "a" on connection 1; `extra` replaces
  // or adds members.
  StateJson options(const StateJson& extra = StateJson::object()) const {
    // The spaces around the name are deliberate: the answer to an add must show "Agent A",
    // trimmed.
    StateJson o = {{"id", "a"},
                   {"name", " Agent A "},
                   {"description", "Helps."},
                   {"repo", repo_.project().string()},
                   {"baseline", "main"},
                   {"connectionId", connection(1)},
                   {"topicId", kTopic},
                   {"deviceId", kDevice},
                   {"credentialFile", credential_},
                   {"jcode", jcode_}};
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      // A null in `extra` means "leave this member out", so {"credentialFile", nullptr} yields
      // options without a credential. It also means that this helper cannot send a JSON null.
      if (it.value().is_null()) {
        o.erase(it.key());
      } else {
        o[it.key()] = it.value();
      }
    }
    return o;
  }
  // Sends the request as serialized text, so the parsing of the command is exercised along with
  // the enrollment.
  ManageResult<StateJson> request(const std::string& action, const StateJson& opts,
                                  bool reuse = false) {
    StateJson r = {{"action", action}, {"options", opts}};
    // Without reuse the member is left out altogether, not sent as false.
    if (reuse) r["reuse"] = true;
    // Only an add carries a deadline. The clock starts in 2026, so this one lies years ahead; a
    // test that wants it to pass builds its own request.
    if (action == "add") r["publishBefore"] = "2030-01-01T00:00:00Z";
    return enroll_managed_agent(repo_.state().string(), kOrigin, kOwner, r.dump(), checks_, clock_);
  }
  // Reads the registry from disk on each call. Use it only after an add has succeeded, since the
  // parse throws when there is no file to read.
  StateJson listed() const {
    std::ifstream in(repo_.state() / "managed-agents.json");
    return StateJson::parse(in);
  }
  bool exists(const std::string& name) const { return fs::exists(repo_.state() / name); }
  // Answers and check requests carry resolved paths, so the expected ones must be resolved as
  // well, or a symbolic link above the state root would make them differ.
  std::string canonical_state() const { return fs::canonical(repo_.state()).string(); }

  RepoFixture repo_;
  std::string jcode_;
  fs::path creds_;
  std::string credential_;
  // Starts at 2026-01-01T00:00:00Z and moves only when a test advances it, so whether a deadline
  // has passed does not depend on how fast the test runs.
  ManualClock clock_{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}};
  EnrollmentChecks checks_;
  std::vector<JcodeProcessCheck> jcode_checks_;
  std::vector<EnrollmentProbeRequest> probes_;
  // Empty means the check passes; a value is returned as its refusal. The same holds for
  // `probe_answer_`.
  std::optional<HarnessError> jcode_answer_;
  std::optional<ManageFailure> probe_answer_;
  std::function<void()> on_probe_;
};

// Everything that is refused before "status.lock" is taken: the project,
// the harness, the jcode preflight, the credential and the probe.
TEST_F(EnrollmentTest, RefusalsBeforeTheLock) {
  const fs::path file = repo_.root() / "plain-file";
  put(file, "x");
  // Both tokens are well formed and readable by the user alone, like the good one, so their place
  // is the only thing that can get them refused.
  const std::string in_repo = put(repo_.project() / "a.token", kToken);
  const std::string in_state = put(repo_.state() / "a.token", kToken);
  struct Case {
    const char* name;
    StateJson extra;
    std::optional<HarnessError> jcode_answer;
    std::optional<ManageFailure> probe_answer;
    ManageFailure want;
  };
  // Each case breaks one thing in an otherwise valid add. The preflight cases also fix how a
  // harness error is reported: busy becomes an invalid harness, a timeout becomes unavailable, and
  // a provider error with an env file given is blamed on that file.
  const Case cases[] = {
      {.name = "missing repo",
       .extra = {{"repo", "/nonexistent/project"}},
       .jcode_answer = {},
       .probe_answer = {},
       .want = F::of(C::kWorkspaceInvalid)},
      {.name = "repo a file",
       .extra = {{"repo", file.string()}},
       .jcode_answer = {},
       .probe_answer = {},
       .want = F::of(C::kWorkspaceInvalid)},
      {.name = "repo holds the state",
       .extra = {{"repo", repo_.root().string()}},
       .jcode_answer = {},
       .probe_answer = {},
       .want = F::of(C::kWorkspaceConflict)},
      {.name = "relative jcode",
       .extra = {{"jcode", "jcode"}},
       .jcode_answer = {},
       .probe_answer = {},
       .want = F::of(C::kInvalidHarness)},
      {.name = "missing jcode",
       .extra = {{"jcode", "/nonexistent/jcode"}},
       .jcode_answer = {},
       .probe_answer = {},
       .want = F::of(C::kInvalidHarness)},
      {.name = "codex path",
       .extra = {{"codex", "/usr/bin/codex"}},
       .jcode_answer = {},
       .probe_answer = {},
       .want = F::of(C::kInvalidHarness)},
      {.name = "preflight unsupported",
       .extra = {},
       .jcode_answer = HarnessError::kUnsupported,
       .probe_answer = {},
       .want = F::of(C::kHarnessUnsupported)},
      {.name = "preflight model settings",
       .extra = {},
       .jcode_answer = HarnessError::kModelSettings,
       .probe_answer = {},
       .want = F{FailureKind::kJcodeModelSettingsRequired}},
      {.name = "preflight provider with env file",
       .extra = {{"jcodeEnvFile", "/etc/jcode.env"}},
       .jcode_answer = HarnessError::kInvalidProvider,
       .probe_answer = {},
       .want = F{FailureKind::kInvalidJcodeEnvFile}},
      {.name = "preflight timed out",
       .extra = {},
       .jcode_answer = HarnessError::kTimedOut,
       .probe_answer = {},
       .want = F::unavailable()},
      {.name = "preflight busy",
       .extra = {},
       .jcode_answer = HarnessError::kBusy,
       .probe_answer = {},
       .want = F::of(C::kInvalidHarness)},
      {.name = "credential in the project",
       .extra = {{"credentialFile", in_repo}},
       .jcode_answer = {},
       .probe_answer = {},
       .want = F::of(C::kCredentialUnavailable)},
      {.name = "credential in the state root",
       .extra = {{"credentialFile", in_state}},
       .jcode_answer = {},
       .probe_answer = {},
       .want = F::of(C::kCredentialUnavailable)},
      {.name = "connection without credential",
       .extra = {{"credentialFile", nullptr}},
       .jcode_answer = {},
       .probe_answer = {},
       .want = F::of(C::kCredentialUnavailable)},
      {.name = "probe refuses",
       .extra = {},
       .jcode_answer = {},
       .probe_answer = F::of(C::kGrantMismatch),
       .want = F::of(C::kGrantMismatch)},
  };
  for (const auto& c : cases) {
    // Both answers are set anew in each round, empty ones included, so a refusal from one case
    // cannot decide the next.
    jcode_answer_ = c.jcode_answer;
    probe_answer_ = c.probe_answer;
    auto got = request("add", options(c.extra));
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
  }
  // Checked once after the loop, as nothing here deletes these files: a single case that got as
  // far as the lock or the registry would have left its trace.
  EXPECT_FALSE(exists("managed-agents.json"));
  EXPECT_FALSE(exists("status.lock"));
}

TEST_F(EnrollmentTest, AStateRootInsideAGitWorkingTreeIsUnsafe) {
  // The state root lies below this directory, so initializing a repository here puts it inside a
  // working tree. Even "prepare", which writes nothing, must refuse that.
  git_ok(repo_.root(), {"init", "-q"});
  EXPECT_EQ(request("prepare", options()).error(), F::of(C::kRuntimeLocationUnsafe));
}

TEST_F(EnrollmentTest, PrepareAnswersWithThePlanAndWritesNothing) {
  // An empty baseline is answered with a branch name, here "main".
  auto planned = request("prepare", options({{"baseline", ""}}));
  ASSERT_TRUE(planned.ok());
  const StateJson want = {{"baseline", "main"},
                          {"id", "a"},
                          {"repo", fs::canonical(repo_.project()).string()},
                          {"stateDir", canonical_state()}};
  // Compared as text, which also pins the serialized form of the answer.
  EXPECT_EQ(planned->dump(), want.dump());
  // A full ref is shortened: "refs/heads/main" gives "main". With "refs/heads/" nothing is left
  // after the prefix, and the baseline is invalid.
  EXPECT_EQ(request("prepare", options({{"baseline", "refs/heads/main"}})).value()["baseline"],
            "main");
  EXPECT_EQ(request("prepare", options({{"baseline", "refs/heads/"}})).error(),
            F::of(C::kBaselineInvalid));
  EXPECT_FALSE(exists("managed-agents.json"));
  EXPECT_FALSE(exists("managed-a.enrollment.json"));
  EXPECT_FALSE(exists("worktree-a"));
  ASSERT_FALSE(jcode_checks_.empty());
  EXPECT_EQ(jcode_checks_[0].state_root, canonical_state());
  EXPECT_FALSE(jcode_checks_[0].loopback_http);
  // Stops the test before the index below would read an empty vector.
  ASSERT_FALSE(probes_.empty());
  EXPECT_FALSE(probes_[0].adding);
  EXPECT_EQ(probes_[0].credential, kToken);
}

TEST_F(EnrollmentTest, AddCreatesTheCheckoutAndListsTheEntryOnce) {
  auto added = request("add", options());
  ASSERT_TRUE(added.ok()) << static_cast<int>(added.error().kind);
  const std::string checkout = canonical_state() + "/worktree-a";
  const StateJson want = {{"baseline", "main"},
                          {"harness", "jcode"},
                          {"id", "a"},
                          {"name", "Agent A"},
                          {"online", true},
                          {"repo", fs::canonical(repo_.project()).string()},
                          {"status", "configured"},
                          {"workspace", checkout},
                          {"workspaceAccess", "read-only"}};
  EXPECT_EQ(added->dump(), want.dump());

  // Kept for comparison after the repeated add further down.
  const StateJson entries = listed();
  ASSERT_EQ(entries.size(), 1u);
  const StateJson& entry = entries[0];
  EXPECT_EQ(entry["senderId"], kOwner);
  EXPECT_EQ(entry["jcode"], fs::canonical(jcode_).string());
  // The option was not given, yet the entry stores an empty string. The comparison of a pending
  // record relies on this member being there.
  EXPECT_EQ(entry["jcodeEnvFile"], "");
  EXPECT_EQ(entry["workspaceRead"], false);
  EXPECT_FALSE(entry.contains("revision"));
  EXPECT_TRUE(check_managed_branch("a", entry["branch"].get<std::string>()));
  // A finished enrollment leaves its record file in place with JSON null as content, so the
  // existence of the file does not mean that an add is pending.
  EXPECT_EQ(
      StateJson::parse(worktree::test::read_text(repo_.state() / "managed-a.enrollment.json")),
      nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(checkout.c_str(), &st), 0);
  // The mask includes the set-id and sticky bits, so the mode must be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(probes_.size(), 1u);
  EXPECT_TRUE(probes_[0].adding);

  // Again without reuse: refused. With reuse: the same answer, nothing new.
  EXPECT_EQ(request("add", options()).error(), F::of(C::kIdConflict));
  auto again = request("add", options(), true);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->dump(), want.dump());
  // The whole registry is unchanged, so reuse neither appended a second entry nor rewrote the
  // first one's values.
  EXPECT_EQ(listed(), entries);
  auto prepared = request("prepare", options(), true);
  ASSERT_TRUE(prepared.ok());
  // With reuse, "prepare" also reports what is known of the Agent. False means the entry is listed
  // and nothing is left to finish.
  EXPECT_EQ(prepared->at("enrollmentPending"), false);
  EXPECT_EQ(prepared->at("deviceId"), kDevice);

  // Another Agent on the same connection, and a checkout left behind.
  EXPECT_EQ(request("add", options({{"id", "b"}})).error(), F::of(C::kIdConflict));
  // An empty private directory, with a connection not used before, so neither its mode nor the
  // connection explains the refusal. No pending record exists for "c", so the directory is not
  // taken over.
  ASSERT_EQ(::mkdir((repo_.state() / "worktree-c").c_str(), 0700), 0);
  EXPECT_EQ(request("add", options({{"id", "c"}, {"connectionId", connection(3)}})).error(),
            F::of(C::kWorkspaceConflict));
}

TEST_F(EnrollmentTest, AKnownAgentIsTakenUpOnlyWithEqualOptions) {
  ASSERT_TRUE(request("add", options()).ok());
  // A real file with the same content as the first, so the mismatch comes from the path and not
  // from an unusable harness.
  const std::string other_jcode = put(repo_.root() / "jcode2", "#!/bin/sh\n");
  struct Case {
    StateJson extra;
    ManageFailure want;
  };
  // One option differs per case, and each has its own error, so the caller learns which one
  // disagrees. A different device is reported as a grant mismatch.
  const Case cases[] = {
      {{{"name", "Other"}}, F::of(C::kNameMismatch)},
      {{{"topicId", "topic_" + std::string(32, 'e')}}, F::of(C::kTopicMismatch)},
      {{{"description", "Other."}}, F::of(C::kDescriptionMismatch)},
      {{{"baseline", "develop"}}, F::of(C::kBaselineMismatch)},
      {{{"jcode", other_jcode}}, F::of(C::kHarnessMismatch)},
      {{{"deviceId", "dev_" + std::string(32, 'e')}}, F::of(C::kGrantMismatch)},
  };
  // The cases can share one enrolled Agent because a refused request leaves its entry as it was.
  for (const auto& c : cases) {
    EXPECT_EQ(request("add", options(c.extra), true).error(), c.want) << c.extra.dump();
  }
  // A detached Agent's id stays taken.
  put(repo_.state() / "managed-b.retired.json", "true");
  // Connection 2 is unused, so only the retired file can cause the conflict, and reuse does not
  // lift it.
  EXPECT_EQ(request("add", options({{"id", "b"}, {"connectionId", connection(2)}}), true).error(),
            F::of(C::kIdConflict));
}

TEST_F(EnrollmentTest, AnAddCutOffByItsDeadlineStaysPendingAndIsResumed) {
  // The deadline passes while the service is asked: the checkout is made but
  // the entry is not listed.
  StateJson add = {
      {"action", "add"}, {"options", options()}, {"publishBefore", "2026-01-01T00:00:01Z"}};
  // The clock reads 00:00:00 when the add begins and the deadline is 00:00:01. The probe moves it
  // to 00:00:05, so the request passes its early checks and finds the deadline gone only when it
  // comes to list the entry.
  on_probe_ = [this] { clock_.advance(std::chrono::seconds(5)); };
  auto cut_off =
      enroll_managed_agent(repo_.state().string(), kOrigin, kOwner, add.dump(), checks_, clock_);
  ASSERT_FALSE(cut_off.ok());
  EXPECT_EQ(cut_off.error(), F::session_changed());
  EXPECT_FALSE(exists("managed-agents.json"));
  EXPECT_TRUE(exists("worktree-a"));
  const StateJson record =
      StateJson::parse(worktree::test::read_text(repo_.state() / "managed-a.enrollment.json"));
  EXPECT_EQ(record["id"], "a");
  // Later probes must leave the clock alone.
  on_probe_ = nullptr;

  // The same question as for a listed Agent, now answered from the record, since the registry does
  // not exist yet.
  auto pending = request("prepare", options(), true);
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(pending->at("enrollmentPending"), true);
  EXPECT_EQ(pending->at("connectionId"), connection(1));

  // A pending id counts as taken; only a request with reuse may resume it.
  EXPECT_EQ(request("add", options()).error(), F::of(C::kIdConflict));
  auto resumed = request("add", options(), true);
  ASSERT_TRUE(resumed.ok());
  const StateJson entries = listed();
  ASSERT_EQ(entries.size(), 1u);
  // The entry carries the branch named in the record, so the resumed add finished the enrollment
  // that was begun and did not start another under a new branch.
  EXPECT_EQ(entries[0]["branch"], record["branch"]);
  EXPECT_EQ(
      StateJson::parse(worktree::test::read_text(repo_.state() / "managed-a.enrollment.json")),
      nullptr);
}

// A pending record is compared as it is stored: a member it lacks equals
// nothing, not even an empty option, a record that is not an object matches
// no Agent, and one whose members are not an entry's is refused.
TEST_F(EnrollmentTest, APendingRecordIsJudgedByWhatItStores) {
  StateJson add = {
      {"action", "add"}, {"options", options()}, {"publishBefore", "2026-01-01T00:00:01Z"}};
  // A real interrupted add supplies the record, so the cases start from what the code itself
  // stores.
  on_probe_ = [this] { clock_.advance(std::chrono::seconds(5)); };
  ASSERT_FALSE(
      enroll_managed_agent(repo_.state().string(), kOrigin, kOwner, add.dump(), checks_, clock_)
          .ok());
  on_probe_ = nullptr;
  const fs::path record_path = repo_.state() / "managed-a.enrollment.json";
  const StateJson record = StateJson::parse(worktree::test::read_text(record_path));
  // Nulls remove these members from the options, giving a request that names neither a connection
  // nor a device. It still matches the record without a device, and the answer takes the
  // connection from the record.
  const StateJson no_grant = {
      {"connectionId", nullptr}, {"deviceId", nullptr}, {"credentialFile", nullptr}};

  struct Case {
    const char* what;
    std::function<void(StateJson&)> change;
    StateJson extra;
    std::optional<ManageFailure> want;  // none: prepared
  };
  const Case cases[] = {
      {"an empty description",
       [](StateJson& r) { r["description"] = ""; },
       {{"description", ""}},
       std::nullopt},
      {"no description",
       [](StateJson& r) { r.erase("description"); },
       {{"description", ""}},
       F::of(C::kDescriptionMismatch)},
      {"no env file",
       [](StateJson& r) { r.erase("jcodeEnvFile"); },
       {},
       F::of(C::kHarnessMismatch)},
      {"no device", [](StateJson& r) { r.erase("deviceId"); }, no_grant, std::nullopt},
      {"an array",
       [](StateJson& r) {
         // The array is built from the old members before `r` is replaced. It still contains the
         // right id, but not as an object's member, so the request ends in an id conflict.
         r = StateJson::array({r["id"], r["name"]});
       },
       {},
       F::of(C::kIdConflict)},
      {"a flag of another type",
       [](StateJson& r) { r["workspaceRead"] = "no"; },
       {},
       F::rejected()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Changes go to a copy, and the file is overwritten in each round, so every case differs from
    // the original record in one way only.
    StateJson changed = record;
    c.change(changed);
    put(record_path, changed.dump());
    auto prepared = request("prepare", options(c.extra), true);
    if (c.want) {
      ASSERT_FALSE(prepared.ok());
      EXPECT_EQ(prepared.error(), *c.want);
      continue;
    }
    ASSERT_TRUE(prepared.ok());
    EXPECT_EQ(prepared->at("enrollmentPending"), true);
    EXPECT_EQ(prepared->at("connectionId"), connection(1));
    // A device missing from the record is reported as null, not left out of the answer.
    EXPECT_EQ(prepared->at("deviceId"), changed.value("deviceId", StateJson(nullptr)));
  }
}

// An add stopped after the checkout's directory was made and before Git
// registered it leaves a pending record and an empty directory. Resuming
// removes that directory and goes on; a directory with something in it, or
// one that is not the user's private directory, is still refused.
TEST_F(EnrollmentTest, AnAddStoppedBeforeGitRegisteredItsCheckoutIsResumed) {
  StateJson add = {
      {"action", "add"}, {"options", options()}, {"publishBefore", "2026-01-01T00:00:01Z"}};
  // As in the tests above, the deadline passes during the probe: 00:00:01 against a clock at
  // 00:00:05.
  on_probe_ = [this] { clock_.advance(std::chrono::seconds(5)); };
  ASSERT_FALSE(
      enroll_managed_agent(repo_.state().string(), kOrigin, kOwner, add.dump(), checks_, clock_)
          .ok());
  on_probe_ = nullptr;
  const StateJson record =
      StateJson::parse(worktree::test::read_text(repo_.state() / "managed-a.enrollment.json"));
  const fs::path checkout = repo_.state() / "worktree-a";
  // Back to the moment before Git registered anything: no checkout, no
  // branch, only the directory.
  git_ok(repo_.project(), {"worktree", "remove", "--force", checkout.string()});
  // Has to follow the removal of the worktree, because Git refuses to delete a branch that is
  // checked out in one.
  git_ok(repo_.project(), {"branch", "-D", record["branch"].get<std::string>()});
  ASSERT_FALSE(fs::exists(checkout));

  struct Case {
    const char* what;
    mode_t mode;
    bool with_file;
    uid_t owner;
    ManageFailure want;
  };
  std::vector<Case> refused = {
      {.what = "open to others",
       .mode = 0755,
       .with_file = false,
       .owner = ::geteuid(),
       .want = F::of(C::kWorkspaceConflict)},
      {.what = "not empty",
       .mode = 0700,
       .with_file = true,
       .owner = ::geteuid(),
       .want = F::unavailable()},
  };
  // Only root may give a directory to another user, so this case is left out for an ordinary one.
  if (::geteuid() == 0) {
    refused.push_back({"another user's", 0700, false, 65534, F::of(C::kWorkspaceConflict)});
  }
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::mkdir(checkout.c_str(), 0700), 0);
    // Set separately because mkdir applies the umask, while chmod gives exactly the mode of the
    // case.
    ASSERT_EQ(::chmod(checkout.c_str(), c.mode), 0);
    // A group of -1 leaves the group unchanged. For the cases owned by the current user the call
    // changes nothing.
    ASSERT_EQ(::chown(checkout.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    if (c.with_file) put(checkout / "notes.txt", "mine\n");
    EXPECT_EQ(request("add", options(), true).error(), c.want);
    // A refusal must not cost the user anything: the directory, and the file in it if there was
    // one, are still there.
    EXPECT_TRUE(fs::exists(checkout));
    EXPECT_EQ(fs::exists(checkout / "notes.txt"), c.with_file);
    EXPECT_FALSE(exists("managed-agents.json"));
    // The next round's mkdir fails if the directory is still there.
    fs::remove_all(checkout);
  }

  // The case that may go on: empty, private and the user's own. It also depends on the refusals
  // above having left the pending record intact.
  ASSERT_EQ(::mkdir(checkout.c_str(), 0700), 0);
  EXPECT_EQ(request("add", options()).error(), F::of(C::kIdConflict));
  auto resumed = request("add", options(), true);
  ASSERT_TRUE(resumed.ok()) << static_cast<int>(resumed.error().kind);
  const StateJson entries = listed();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["branch"], record["branch"]);
  // Git writes this entry into a linked worktree, so its presence shows that the checkout was
  // really made and not just the directory.
  EXPECT_TRUE(fs::exists(checkout / ".git"));
  EXPECT_EQ(
      StateJson::parse(worktree::test::read_text(repo_.state() / "managed-a.enrollment.json")),
      nullptr);
}

// A bind mount shows the project under a path outside it; the credential
// below that path is still refused. Needs a mount namespace of its own.
TEST_F(EnrollmentTest, ACredentialBehindABindMountOfTheProjectIsRefused) {
  const fs::path outside = repo_.root() / "outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  const std::string repo = fs::canonical(repo_.project()).string();
  put(repo_.project() / "a.token", kToken);
  // Private, so that only where the file lies can refuse it.
  fs::permissions(repo_.project(), fs::perms::owner_all, fs::perm_options::replace);
  // Opened before the fork, so the child and the final check in the parent use the same state
  // root.
  auto root = open_state_dir_verified(repo_.state().string());
  ASSERT_TRUE(root.ok());
  // A mount namespace belongs to a process, so the mount is made in a child and the test process
  // keeps its own view. The child leaves through `_exit`, which skips the fixture's cleanup and
  // the remaining tests.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Making "/" private first keeps the bind mount from spreading back to the parent's namespace.
    // If any step fails the child exits with 2, which means "could not try", not "failed".
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        ::mount(repo.c_str(), outside.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(2);
    }
    // By path the file lies outside the project, but the mounted directory has the same device and
    // inode as the project, so only the comparison by identity can refuse it. Exit code 0 stands
    // for the expected error, 1 for any other outcome.
    auto read = read_enrollment_credential((outside / "a.token").string(), repo, *root);
    ::_exit(!read.ok() && read.error() == F::of(C::kCredentialUnavailable) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so it must fail here before the code is looked
  // at.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Outside the mount the same path holds no credential at all; the read
  // of a proper one still works.
  EXPECT_TRUE(read_enrollment_credential(credential_, repo, *root).ok());
}

}  // namespace
}  // namespace brackwen::worker::test
