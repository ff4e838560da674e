// The test build of the worker serving an Agent against the fake service:
// a Topic request and an owner's DM answered once each with their
// idempotency keys, the view file across the run, and a worker killed at
// each stage of a turn and started again, which never posts twice nor runs
// a second turn.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "build_config.h"
#include "testing/eventually.h"
#include "testing/fake_provider/fake_provider_client.h"
#include "testing/worker/served_agent.h"
#include "testing/worker/test_repo.h"
#include "testing/worker/worker_fixture.h"
#include "testing/worker/worker_process.h"
#include "worker/worktree/create_checkout.h"

namespace brackwen::testing {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;

std::string test_worker() {
  const char* dir = std::getenv("BRACKWEN_TEST_BIN_DIR");
  return std::string(dir ? dir : ".") + "/brackwen-worker-test";
}

class InboxRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.started());
    seed_served_agent(fake_, 1);
    state_.write_entries({served_entry(state_, "a", 1, fake_)});
  }

  std::unique_ptr<WorkerProcess> start(const std::string& program = test_worker()) {
    return std::make_unique<WorkerProcess>(
        WorkerInvocation{{state_.root(), "run", fake_.origin(), connection(1)},
                         HandleKind::kPipe,
                         HandleKind::kDevNull,
                         "",
                         true},
        program);
  }

  void scenario(const json& steer) { state_.put("test-worker-scenario.json", steer.dump()); }

  json ask(const std::string& room, bool request) {
    json message = {{"room", room}, {"author", kOwner}, {"text", "Please help"}};
    if (request) message["reply_request"] = connection(1);
    auto posted = fake_.post_message(message);
    EXPECT_TRUE(posted);
    return posted ? *posted : json();
  }

  std::vector<json> requests(const std::function<bool(const json&)>& keep) {
    std::vector<json> found;
    const auto log = fake_.request_log();
    if (!log) return found;
    for (const auto& item : log->at("items")) {
      if (keep(item)) found.push_back(item);
    }
    return found;
  }
  static bool is_post(const json& item) {
    return item["method"] == "POST" && item["target"].get<std::string>().ends_with("/messages");
  }
  static bool is_processed_ack(const json& item) {
    return item["target"].get<std::string>().find("/ack") != std::string::npos &&
           item["body"] == R"({"stage":"processed"})";
  }

  bool wait_for(const std::function<bool()>& done, milliseconds limit = milliseconds(30000)) {
    return ::brackwen::testing::eventually(done, limit, milliseconds(50));
  }

  int turns() const {
    int n = 0;
    while (state_.exists("test-worker-prompt-" + std::to_string(n + 1) + ".json")) ++n;
    return n;
  }

  static std::string header(const json& item, const std::string& name) {
    for (const auto& h : item["headers"]) {
      if (h[0] == name) return h[1];
    }
    return "";
  }

  fake_remote::FakeRemote fake_;
  WorkerState state_;
};

TEST_F(InboxRunTest, AnswersATopicRequestAndAnOwnersDmOnce) {
  ask(kServedTopic, true);
  ask(kServedDm, false);
  auto worker = start();
  ASSERT_TRUE(wait_for([&] { return requests(is_processed_ack).size() == 2; }));
  const auto posts = requests(is_post);
  ASSERT_EQ(posts.size(), 2u);
  std::set<std::string> keys;
  for (const auto& post : posts) {
    const std::string key = header(post, "idempotency-key");
    EXPECT_TRUE(key.starts_with("runtime-evt_")) << key;
    keys.insert(key);
    EXPECT_EQ(json::parse(post["body"].get<std::string>())["text"], "Stand-in answer.");
  }
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_EQ(turns(), 2);
  ASSERT_TRUE(wait_for([&] {
    return state_.exists("managed-a.view.json") &&
           json::parse(state_.contents("managed-a.view.json"))["status"] == "ready";
  }));
  // The fake's checkpoint moved past both events.
  const auto status = fake_.call(
      {"GET", "/v1/agent/events/status", {{"authorization", "Bearer " + kToken}}, std::nullopt});
  ASSERT_TRUE(status);
  EXPECT_EQ(json::parse(status->body)["checkpoint_sequence"], 2);

  worker->close_input();
  const WorkerOutcome done = worker->wait();
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.err, "");
  EXPECT_EQ(json::parse(state_.contents("managed-a.view.json"))["status"], "connecting");
}

// Killed at each stage of one turn and started again: one message per
// event, never a second turn, and the notice only where the turn's result
// was never recorded.
TEST_F(InboxRunTest, KilledAnywhereNeverPostsTwiceNorRunsASecondTurn) {
  const std::string topic_posts = "/v1/topics/" + kServedTopic + "/messages";
  struct Stage {
    const char* name;
    std::function<void()> arm;        // before the first start
    std::function<bool()> kill_when;  // the moment to kill
    bool notice;                      // the reply is the notice
  };
  const Stage stages[] = {
      {"started",
       [&] {
         scenario({{"turn_delay_ms", 60000}});
       },
       [&] { return turns() == 1; }, true},
      {"during the post",
       [&] {
         scenario(json::object());
         ASSERT_TRUE(
             fake_.set_fault({{"path", topic_posts}, {"method", "POST"}, {"action", "truncated"}}));
       },
       [&] { return requests(is_post).size() == 1; }, false},
      {"at the processed ack",
       [&] {
         scenario(json::object());
         ASSERT_TRUE(fake_.set_fault({{"path", "/v1/agent/events/*/ack"}, {"action", "none"}}));
         ASSERT_TRUE(fake_.set_fault(
             {{"path", "/v1/agent/events/*/ack"}, {"action", "drop"}, {"delay_ms", 20000}}));
       },
       [&] { return requests(is_post).size() == 1 && requests(is_processed_ack).size() == 1; },
       false},
  };
  for (const auto& stage : stages) {
    ASSERT_TRUE(fake_.reset());
    seed_served_agent(fake_, 1);
    for (int n = 1; state_.exists("test-worker-prompt-" + std::to_string(n) + ".json"); ++n) {
      std::filesystem::remove(state_.path("test-worker-prompt-" + std::to_string(n) + ".json"));
    }
    std::filesystem::remove(state_.path("managed-a.native-job.json"));
    stage.arm();
    ask(kServedTopic, true);
    {
      auto worker = start();
      ASSERT_TRUE(wait_for(stage.kill_when)) << stage.name;
      ::kill(worker->pid(), SIGKILL);
      worker->wait();
    }
    ASSERT_TRUE(fake_.clear_faults());
    scenario(json::object());
    auto worker = start();
    ASSERT_TRUE(wait_for([&] {
      return !requests(is_processed_ack).empty() && requests(is_processed_ack).size() >= 1 &&
             std::filesystem::exists(state_.path("managed-a.native-job.json")) &&
             json::parse(state_.contents("managed-a.native-job.json")).value("completed", 0) == 1;
    })) << stage.name;
    worker->close_input();
    EXPECT_EQ(worker->wait().status, 0) << stage.name;

    EXPECT_EQ(turns(), 1) << stage.name;
    const auto posts = requests(is_post);
    ASSERT_FALSE(posts.empty()) << stage.name;
    std::set<std::string> keys;
    std::set<std::string> bodies;
    for (const auto& post : posts) {
      keys.insert(header(post, "idempotency-key"));
      bodies.insert(post["body"].get<std::string>());
    }
    EXPECT_EQ(keys.size(), 1u) << stage.name;
    EXPECT_EQ(bodies.size(), 1u) << stage.name;
    const std::string text = json::parse(*bodies.begin())["text"];
    EXPECT_EQ(text != "Stand-in answer.", stage.notice) << stage.name << ": " << text;
  }
}

// An Agent paused while its turn runs: the turn's entry re-check stops the
// run, and the line before the stop names what it refused and where.
TEST_F(InboxRunTest, APauseDuringATurnSaysWhatTheRecheckRefused) {
  scenario({{"turn_delay_ms", 60000}});
  ask(kServedTopic, true);
  auto worker = start();
  ASSERT_TRUE(wait_for([&] { return turns() == 1; }));
  auto paused = served_entry(state_, "a", 1, fake_);
  paused["paused"] = true;
  state_.write_entries({paused});
  ASSERT_TRUE(worker->exited_within(milliseconds(10000)));
  const WorkerOutcome done = worker->wait();
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.err,
            "Worker refused invalid data at load_managed_entry_for_turn in turn_ticker: registry "
            "entry: no unpaused entry for this API origin and connection\n"
            "Worker stopped: invalid data\n");
}

// The real worker program with the jcode harness: the stand-in jcode behind
// the loopback relay, the fake provider over plain http (admitted because the
// Worker API origin is loopback http), and a real managed checkout.
class JcodeInboxRunTest : public InboxRunTest {
 protected:
  void SetUp() override {
    InboxRunTest::SetUp();
    ASSERT_TRUE(provider_.started());
    ASSERT_TRUE(provider_.configure({{"key", build::kProviderFixtureKey}, {"reply_text", kReply}}));
    const std::filesystem::path project = state_.path("..").lexically_normal() / "project";
    std::filesystem::create_directories(project);
    worktree::test::git_ok(project, {"init", "-q"});
    worktree::test::write_file(project / "a.txt", "one\n");
    worktree::test::git_ok(project, {"add", "--", "a.txt"});
    worktree::test::git_ok(project, {"commit", "-q", "-m", "first"});

    const std::filesystem::path own = state_.path("..").lexically_normal() / "agent-provider";
    std::filesystem::create_directory(own);
    std::filesystem::permissions(own, std::filesystem::perms::owner_all);
    const std::string env_file = (own / "jcode.env").string();
    WorkerState::write_file(env_file, std::string("OPENAI_API_KEY=") + build::kProviderFixtureKey +
                                          "\nOPENAI_BASE_URL=" + provider_.plain_base_url("/v1") +
                                          "\nOPENAI_MODEL=model-a\n");

    auto entry = served_entry(state_, "a", 1, fake_);
    entry["repo"] = std::filesystem::canonical(project).string();
    entry["jcode"] = fake_remote::test_program("stand-in-jcode").string();
    entry["jcodeEnvFile"] = env_file;
    auto made = worktree::create_managed_checkout(entry["repo"].get<std::string>(), "main",
                                                  state_.path("worktree-a").string(),
                                                  entry["branch"].get<std::string>());
    ASSERT_TRUE(made) << made.error().message;
    state_.write_entries({entry});
    state_.put("stand-in-jcode.json", json{{"session_id", "conversation-1"}}.dump());
  }

  // The one per-conversation session directory below the state root.
  std::filesystem::path session_dir() const {
    for (const auto& dir : std::filesystem::directory_iterator(state_.root())) {
      if (!dir.path().filename().string().starts_with("native-sessions-")) continue;
      for (const auto& scope : std::filesystem::directory_iterator(dir.path())) return scope.path();
    }
    return {};
  }

  static constexpr char kReply[] = "Forty-two.";
  fake_provider::FakeProvider provider_;
};

TEST_F(JcodeInboxRunTest, EachEventIsOneTurnAndTheNextResumesTheSession) {
  auto worker = start(worker_program());
  for (std::size_t n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    ask(kServedTopic, true);
    if (!wait_for([&] { return requests(is_processed_ack).size() == n; })) {
      worker->close_input();
      const auto done = worker->wait();
      std::string seen;
      for (const auto& item : requests([](const json&) { return true; })) {
        seen += item["method"].get<std::string>() + " " + item["target"].get<std::string>() + " " +
                item["body"].get<std::string>().substr(0, 300) + "\n";
      }
      FAIL() << "no answer; worker said: " << done.err << "\nrequests:\n"
             << seen << "view: " << state_.contents("managed-a.view.json")
             << "\nharness: " << state_.contents("stand-in-jcode.log");
    }
    const auto posts = requests(is_post);
    ASSERT_EQ(posts.size(), n);
    EXPECT_EQ(json::parse(posts.back()["body"].get<std::string>())["text"], kReply);
  }
  worker->close_input();
  EXPECT_EQ(worker->wait().status, 0);

  // The second run of the harness resumed the first one's session.
  std::vector<json> runs;
  std::istringstream lines(state_.contents("stand-in-jcode.log"));
  for (std::string line; std::getline(lines, line);) runs.push_back(json::parse(line));
  ASSERT_EQ(runs.size(), 2u);
  const auto& resumed = runs[1]["argv"];
  const auto at = std::find(resumed.begin(), resumed.end(), "--resume");
  ASSERT_NE(at, resumed.end());
  EXPECT_EQ(*(at + 1), "conversation-1");

  std::vector<std::string> names;
  for (const auto& file : std::filesystem::directory_iterator(session_dir())) {
    names.push_back(file.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"binding.json", "turn.lock"}));
}

// The worker runs under the mask most users have (022), and the harness
// writes its session with the default mode: the turn answers all the same,
// and everything the harness made in its turn directory and the turn left in
// the session directory is private.
TEST_F(JcodeInboxRunTest, UnderTheUsualUmaskTheTurnAnswersAndItsFilesArePrivate) {
  auto worker = start(worker_program());
  ask(kServedTopic, true);
  const bool answered = wait_for([&] { return requests(is_processed_ack).size() == 1; });
  worker->close_input();
  const WorkerOutcome done = worker->wait();
  ASSERT_TRUE(answered) << "worker said: " << done.err
                        << "\nharness: " << state_.contents("stand-in-jcode.log");
  const auto posts = requests(is_post);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(json::parse(posts.back()["body"].get<std::string>())["text"], kReply);

  // The turn directory is gone with the turn: the harness said what it held.
  const json run = json::parse(state_.contents("stand-in-jcode.log"));
  EXPECT_EQ(run["umask"], "0077");
  EXPECT_EQ(run["home_modes"], (json{{"config.toml", "0600"},
                                     {"logs/", "0700"},
                                     {"logs/runs.log", "0600"},
                                     {"sessions/", "0700"},
                                     {"sessions/conversation-1.json", "0600"}}));
  std::vector<std::filesystem::path> left = {state_.path("stand-in-jcode.log")};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(state_.root())) {
    const auto relative = entry.path().lexically_relative(state_.root()).string();
    if (relative.starts_with("native-sessions-")) left.push_back(entry.path());
  }
  // The log, the sessions directory, its conversation's and the two files.
  EXPECT_GE(left.size(), 5u);
  for (const auto& path : left) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << path;
  }
}

// Every core busy: `per_core` spinning children for each, until the load
// ends. The children touch nothing after the fork.
class CpuLoad {
 public:
  explicit CpuLoad(unsigned per_core) {
    const unsigned count = per_core * std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) children_.push_back(pid);
    }
  }
  ~CpuLoad() {
    for (const pid_t pid : children_) ::kill(pid, SIGKILL);
    for (const pid_t pid : children_) ::waitpid(pid, nullptr, 0);
  }
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;

 private:
  std::vector<pid_t> children_;
};

// How many turns of each connection form the refusal test runs: a few in the
// suite; BRACKWEN_RELAY_STRESS_TURNS asks for more by hand
// (scripts/relay-stress runs it so).
int stress_turns() {
  const char* turns = std::getenv("BRACKWEN_RELAY_STRESS_TURNS");
  const int asked = turns == nullptr ? 0 : std::atoi(turns);
  return asked > 0 ? asked : 1;
}

// The harness first sends the relay every kind of request it refuses, on
// connections of their own and on one kept connection (which a refusal with
// an unread body closes), and only then its chat; the machine is busy the
// whole time. Every turn still ends with the model's answer posted, and the
// relay answered each refusal with its bare status.
TEST_F(JcodeInboxRunTest, RefusedRelayRequestsBeforeTheChatLeaveEveryTurnWhole) {
  const json refusals = {"wrong_path",        "wrong_host",       "query",
                         "credential_header", "get_chat",         "text_plain",
                         "encoded",           "not_streamed",     "big_body",
                         "not_streamed",      "credential_header"};
  const int turns = 2 * stress_turns();
  CpuLoad load(1);
  auto worker = start(worker_program());
  for (int n = 1; n <= turns; ++n) {
    SCOPED_TRACE(n);
    const char* form = n % 2 == 1 ? "fresh" : "kept";
    state_.put(
        "stand-in-jcode.json",
        json{{"session_id", "conversation-1"}, {"refusals", refusals}, {"refusal_connection", form}}
            .dump());
    ask(kServedTopic, true);
    // The worker's own journal, not the fake's growing log, tells when the
    // turn is done: asking the busy fake for its log every few milliseconds
    // would load it more than the turn does.
    const auto completed = [&] {
      const std::string journal = state_.contents("managed-a.native-job.json");
      const json record = json::parse(journal, nullptr, false);
      return record.is_object() ? record.value("completed", 0) : 0;
    };
    if (!wait_for([&] { return completed() == n; }, milliseconds(120000))) {
      worker->close_input();
      const WorkerOutcome done = worker->wait();
      FAIL() << form << " turn " << n << " unanswered; worker said: " << done.err
             << "\njournal: " << state_.contents("managed-a.native-job.json")
             << "\nharness: " << state_.contents("stand-in-jcode.log");
    }
  }
  worker->close_input();
  const WorkerOutcome done = worker->wait();
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.err, "");

  const auto posts = requests(is_post);
  ASSERT_EQ(posts.size(), static_cast<std::size_t>(turns));
  for (const auto& post : posts) {
    EXPECT_EQ(json::parse(post["body"].get<std::string>())["text"], kReply);
  }
  std::istringstream lines(state_.contents("stand-in-jcode.log"));
  int runs = 0;
  for (std::string line; std::getline(lines, line); ++runs) {
    const json run = json::parse(line);
    EXPECT_EQ(run["exit"], 0) << line;
    EXPECT_EQ(run["refusal_statuses"],
              json({403, 403, 403, 403, 403, 400, 400, 403, 400, 403, 403}))
        << line;
    EXPECT_EQ(run["statuses"], json({200, 200})) << line;
    // Each refusal that left its body unread closed the kept connection.
    if (run.contains("connections")) {
      EXPECT_EQ(run["connections"], 6) << line;
    }
  }
  EXPECT_EQ(runs, turns);
}

}  // namespace
}  // namespace brackwen::testing
