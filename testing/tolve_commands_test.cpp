// The tolve program as a user or a script meets it: command lines and what
// they print and return, with and without a Daemon, and the reads that go
// through the real Daemon to the fake remote service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "cli/login/session_store.h"
#include "local-ipc/session.h"
#include "local-ipc/token_fixtures.h"
#include "testing/cache_seed.h"
#include "testing/daemon_process.h"
#include "testing/fake_remote/fake_remote_client.h"
#include "testing/saved_session.h"

namespace brackwen::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Env = std::vector<std::pair<std::string, std::string>>;

const std::string kAnn = hex_id("usr_", 1);
const std::string kAgent = hex_id("agtc_", 2);
const std::string kTopic = hex_id("topic_", 3);
const std::string kAnnToken = ipc::fixtures::human_token("ann_token_0123456789");
// A canonical Agent token: 43 URL-safe characters that decode to 32 bytes.
const std::string kAgentToken =
    ipc::fixtures::agent_token("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");

constexpr const char* kSignIn =
    "Sign in with TOLVE or 'tolve auth login', or set BRACKWEN_TOKEN for an AgentConnection.";
constexpr const char* kLocalOperator =
    "Use a local operator shell without an Agent-only mode or an explicit bearer token.";

std::string text_error(std::string_view code, std::string_view message) {
  return std::string(code) + ": " + std::string(message) + "\n";
}

std::string json_error(std::string_view code, std::string_view message) {
  Json error;
  error["error"]["code"] = code;
  error["error"]["message"] = message;
  return error.dump() + "\n";
}

class TolveCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.started());
    config_ = root_.path() / "config";
    state_ = root_.path() / "state";
    ASSERT_EQ(::mkdir(config_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
    ASSERT_TRUE(fake_
                    .seed({{"users", {{{"id", kAnn}, {"name", "Ann"}}}},
                           {"topics", {{{"id", kTopic}, {"participants", {kAnn}}}}},
                           {"grants",
                            {{{"id", kAgent},
                              {"owner", kAnn},
                              {"topic_id", kTopic},
                              {"scopes", {"topic.read", "message.send"}}}}},
                           {"tokens",
                            {{{"token", kAnnToken}, {"principal", kAnn}},
                             {{"token", kAgentToken}, {"principal", kAgent}}}}})
                    .ok());
  }

  Env env(Env extra = {}) const {
    Env all = {{"BRACKWEN_CONFIG_DIR", config_.string()},
               {"BRACKWEN_DAEMON_STATE_DIR", state_.string()},
               {"BRACKWEN_API_URL", fake_.origin()}};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  ProcessResult tolve(std::vector<std::string> args, Env extra = {}) const {
    args.insert(args.begin(), tolve_program().string());
    return run_program(args, env(std::move(extra)));
  }

  void start_daemon() {
    daemon_ = std::make_unique<DaemonProcess>(
        state_, Env{{"BRACKWEN_API_URL", fake_.origin()}, {"BRACKWEN_CONFIG_DIR", config_}});
    ASSERT_TRUE(daemon_->started()) << daemon_->stderr_so_far();
  }

  void save_ann_session() const {
    ASSERT_TRUE(save_live_session(config_, fake_.origin(), kAnnToken));
  }

  // The remote requests logged since the last call, without the Daemon's own
  // background traffic.
  std::vector<Json> remote_requests(std::string_view path_prefix) const {
    std::vector<Json> found;
    auto log = fake_.request_log();
    if (!log.ok()) return found;
    for (const Json& item : log->at("items")) {
      if (item.at("target").get<std::string>().starts_with(path_prefix)) found.push_back(item);
    }
    return found;
  }

  fake_remote::FakeRemote fake_;
  TempDir root_;
  fs::path config_;
  fs::path state_;
  std::unique_ptr<DaemonProcess> daemon_;
};

struct LineCase {
  std::vector<std::string> args;
  Env env;
  int status;
  std::string out;
  std::string err;
};

void expect_cases(const std::vector<LineCase>& cases,
                  const std::function<ProcessResult(const LineCase&)>& run) {
  for (const LineCase& c : cases) {
    std::string line;
    for (const auto& arg : c.args) line += arg + " ";
    for (const auto& [name, value] : c.env) line += "[" + name + "=" + value + "] ";
    ProcessResult result = run(c);
    EXPECT_EQ(result.exit_code, c.status) << line;
    EXPECT_EQ(result.out, c.out) << line;
    EXPECT_EQ(result.err, c.err) << line;
  }
}

TEST_F(TolveCommandsTest, CommandLinesWithoutADaemon) {
  const std::string usage = "invalid_usage";
  const std::string unknown = "Unknown command. See 'tolve --help'.";
  const std::string bad_option = "Unknown or not yet migrated option. See the command's --help.";
  const std::string no_prompt = "This command does not support --prompt. Use --json or omit it.";
  const std::string unavailable =
      "Could not connect to the private local Daemon. This command does not start the Daemon.";
  const std::string unchecked =
      "Model configuration status could not be checked. Runtime installation is separate. ";
  const std::string bad_path =
      "Use a relative, canonical /v1/ path with unescaped identifiers and no fragment.";
  const std::vector<LineCase> cases = {
      {{"version"}, {}, 0, "version: 0.2.67\n", ""},
      {{"--json", "--version"},
       {},
       0,
       R"({"version":"0.2.67"})"
       "\n",
       ""},
      {{"--json", "--prompt", "nothing"},
       {},
       2,
       "",
       json_error(usage, "Use either --json or --prompt, not both.")},
      {{"nothing", "--", "--json"}, {}, 2, "", text_error(usage, unknown)},
      {{"--json=1", "version"}, {}, 2, "", text_error(usage, unknown)},
      {{"version", "--json=1"}, {}, 2, "", text_error(usage, bad_option)},
      {{"version", "--prompt"}, {}, 2, "", text_error(usage, no_prompt)},
      {{"inbox", "list", "--prompt"}, {}, 2, "", text_error(usage, no_prompt)},
      {{"topic", "list", "--limit", "18446744073709551616"},
       {},
       2,
       "",
       text_error(usage, "--limit must be a positive integer.")},
      {{"topic", "show", "--", "../x"},
       {},
       2,
       "",
       text_error(usage, "Use a canonical resource identifier, not a URL or path.")},
      {{"topic", "history", kTopic, "--kind", "Task"},
       {},
       2,
       "",
       text_error(usage, "--kind must be task or bug.")},
      {{"dm", "history", "c", "--cached", "--limit=101"},
       {},
       2,
       "",
       text_error(usage, "--limit must be from 1 to 100 with --cached.")},
      {{"dm", "history", "c", "--cached", "--cursor", "x"},
       {},
       2,
       "",
       text_error(usage, "Omit --cached for --before, --cursor, or --kind.")},
      {{"topic", "invite", "create", kTopic, "--kind", "agent-link"},
       {},
       2,
       "",
       text_error(usage, "Use --json and keep the invitation link private.")},
      // "api request" prints JSON unless --prompt is given.
      {{"api", "request", "HEAD", "/v1/topics"},
       {},
       2,
       "",
       json_error(usage, "METHOD must be GET, POST, PUT, PATCH, or DELETE.")},
      {{"api", "request", "GET", "/v1/auth/device"},
       {},
       2,
       "",
       json_error(usage,
                  "This credential, provider, or binary attachment endpoint is not supported by "
                  "api request.")},
      {{"api", "request", "--prompt", "GET", "/v1/topics#x"},
       {},
       2,
       "",
       text_error(usage, bad_path)},
      {{"api", "request", "GET", "/v1/topics?format=json"},
       {},
       2,
       "",
       json_error(usage,
                  "Use a valid query string and select the representation with --json or "
                  "--prompt, not format.")},
      // Environment.
      {{"auth", "status"},
       {{"BRACKWEN_AGENT_ONLY", "0"}},
       2,
       "",
       text_error("invalid_config", "Set BRACKWEN_AGENT_ONLY to 1 or leave it unset.")},
      {{"version"}, {{"BRACKWEN_AGENT_ONLY", ""}}, 0, "version: 0.2.67\n", ""},
      {{"agent", "settings", "list"},
       {{"BRACKWEN_TOKEN", kAnnToken}},
       4,
       "",
       text_error("local_operator_required", kLocalOperator)},
      {{"auth", "logout"},
       {{"BRACKWEN_TOKEN", kAnnToken}},
       4,
       "",
       text_error("local_operator_required", kLocalOperator)},
      {{"auth", "status"},
       {{"BRACKWEN_AGENT_ONLY", "1"}},
       3,
       "",
       text_error("unauthenticated",
                  "Set BRACKWEN_TOKEN to the intended AgentConnection token in Agent-only mode.")},
      {{"auth", "status"},
       {{"BRACKWEN_AGENT_ONLY", "1"}, {"BRACKWEN_TOKEN", kAgentToken + "A"}},
       3,
       "",
       text_error("unauthenticated",
                  "Set BRACKWEN_TOKEN to the intended AgentConnection token in Agent-only mode.")},
      {{"auth", "status"},
       {{"BRACKWEN_TOKEN", std::string(build::kHumanTokenPrefix) + "\xff"}},
       3,
       "",
       text_error("unauthenticated", kSignIn)},
      {{"auth", "status"}, {{"BRACKWEN_TOKEN", ""}}, 3, "", text_error("unauthenticated", kSignIn)},
      {{"agent", "connections"},
       {{"BRACKWEN_TOKEN", kAgentToken}},
       4,
       "",
       text_error("human_required", "Use a human session for Agent grants.")},
      {{"doctor"},
       {{"BRACKWEN_API_URL", "http://example.test"}},
       2,
       "",
       text_error("invalid_config",
                  "Set BRACKWEN_API_URL to a canonical HTTPS API base (HTTP is allowed only on "
                  "loopback).")},
      // No Daemon.
      {{"runtime", "info"},
       {{"BRACKWEN_API_URL", "http://example.test"}},
       7,
       "",
       text_error("daemon_unavailable", unavailable)},
      {{"model", "status", "--json"},
       {},
       7,
       "",
       json_error("model_status_unchecked", unchecked + "Private fallback for this shell: " +
                                                (config_ / "jcode.env").string())},
      {{"model", "status"},
       {{"BRACKWEN_CONFIG_DIR", "relative/dir"}},
       7,
       "",
       text_error("model_status_unchecked",
                  unchecked + "Set BRACKWEN_CONFIG_DIR to an absolute private directory for "
                              "jcode.env.")},
      {{"model", "status", "--state-dir", " "},
       {},
       2,
       "",
       text_error(usage, "--state-dir must not be empty.")},
  };
  expect_cases(cases, [&](const LineCase& c) { return tolve(c.args, c.env); });

  // A reader that went away: the result cannot be written.
  ProcessResult closed = run_program({"/bin/sh", "-c", "exec \"$0\" version >&-", tolve_program()});
  EXPECT_EQ(closed.exit_code, 1);
  EXPECT_EQ(closed.err, text_error("output_error", "Could not write command output."));
}

TEST_F(TolveCommandsTest, ReadsThroughTheDaemon) {
  start_daemon();
  save_ann_session();
  // As the saved Human.
  ProcessResult status = tolve({"auth", "status", "--json"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  const Json me = Json::parse(status.out);
  EXPECT_EQ(me.at("actor").at("type"), "human");
  EXPECT_EQ(me.at("actor").at("id"), kAnn);
  EXPECT_EQ(me.at("user").at("display_name"), "Ann");

  ProcessResult prompt = tolve({"auth", "status", "--prompt"});
  EXPECT_EQ(prompt.exit_code, 0) << prompt.err;
  EXPECT_EQ(prompt.out, "Prompt form of /v1/me\n");

  // As an Agent, whose token wins over the saved session.
  ProcessResult agent = tolve({"agent", "status", "--json"}, {{"BRACKWEN_TOKEN", kAgentToken}});
  ASSERT_EQ(agent.exit_code, 0) << agent.err;
  EXPECT_EQ(Json::parse(agent.out).at("actor").at("id"), kAgent);
  ProcessResult agent_me =
      tolve({"auth", "status"}, {{"BRACKWEN_AGENT_ONLY", "1"}, {"BRACKWEN_TOKEN", kAgentToken}});
  EXPECT_EQ(agent_me.exit_code, 0) << agent_me.err;
  EXPECT_NE(agent_me.out.find("actor: {\"id\":\"" + kAgent + "\""), std::string::npos)
      << agent_me.out;

  // Page options go as typed, form-encoded ("+" escaped); empty ones not at
  // all. The fake itself refuses a signed limit.
  ASSERT_TRUE(fake_.clear_log().ok());
  ProcessResult signed_limit = tolve({"topic", "list", "--json", "--limit=+5", "--cursor="});
  EXPECT_EQ(signed_limit.exit_code, 2) << signed_limit.err;
  const std::vector<Json> sent = remote_requests("/v1/topics");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("target"), "/v1/topics?limit=%2B5");
  bool bearer = false;
  for (const Json& header : sent[0].at("headers")) {
    bearer = bearer || header == Json::array({"authorization", "Bearer " + kAnnToken});
  }
  EXPECT_TRUE(bearer) << sent[0].dump();
  ProcessResult topics = tolve({"topic", "list", "--json", "--limit", "5"});
  ASSERT_EQ(topics.exit_code, 0) << topics.err;
  EXPECT_EQ(Json::parse(topics.out).at("items").size(), 1u);
  EXPECT_EQ(remote_requests("/v1/topics").back().at("target"), "/v1/topics?limit=5");

  ProcessResult raw = tolve({"api", "request", "get", "/v1/topics?"});
  ASSERT_EQ(raw.exit_code, 0) << raw.err;
  EXPECT_EQ(raw.out.find('\n'), raw.out.size() - 1);
  EXPECT_EQ(Json::parse(raw.out).at("items").size(), 1u);
  EXPECT_EQ(remote_requests("/v1/topics").back().at("target"), "/v1/topics");

  ProcessResult sync = tolve({"sync", "--prompt"});
  ASSERT_EQ(sync.exit_code, 0) << sync.err;
  EXPECT_TRUE(sync.out.starts_with("Verified actor: human " + kAnn + "\nSynced at: ")) << sync.out;
  EXPECT_TRUE(sync.out.ends_with(" threads\nNo Inbox ACKs or read receipts were sent.\n"))
      << sync.out;
  EXPECT_EQ(std::count(sync.out.begin(), sync.out.end(), '\n'), 7);

  ProcessResult doctor = tolve({"doctor", "--prompt"});
  EXPECT_EQ(doctor.exit_code, 0) << doctor.err;
  EXPECT_EQ(doctor.out, "Prompt form of /health/ready\n");

  ProcessResult info = tolve({"runtime", "info", "--json"});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  EXPECT_EQ(Json::parse(info.out).at("pid"), daemon_->pid());

  // The local status commands send no bearer token.
  ProcessResult runtime_status = tolve({"runtime", "status", "--json"});
  EXPECT_EQ(runtime_status.exit_code, 0) << runtime_status.err;
  ProcessResult model = tolve({"model", "status", "--json"});
  ASSERT_EQ(model.exit_code, 0) << model.err;
  // Exactly the five members, in key order.
  const Json shaped = Json::parse(model.out);
  EXPECT_EQ(shaped.size(), 5u);
  EXPECT_TRUE(model.out.starts_with(R"({"default_model":)")) << model.out;
  EXPECT_TRUE(shaped.contains("status")) << model.out;

  // The remote service's refusals, by their exit statuses.
  struct Refusal {
    int status;
    std::string code;
    int exit_code;
  };
  const Refusal refusals[] = {{400, "invalid_request", 2}, {401, "unauthorized", 3},
                              {403, "forbidden", 4},       {404, "not_found", 5},
                              {409, "conflict", 6},        {429, "rate_limited", 7},
                              {503, "unavailable", 7},     {403, "approval_required", 8},
                              {410, "cursor_expired", 9},  {418, "teapot", 1}};
  for (const Refusal& r : refusals) {
    ASSERT_TRUE(fake_
                    .set_fault({{"path", "/v1/topics/" + kTopic},
                                {"method", "GET"},
                                {"action", "status"},
                                {"status", r.status},
                                {"code", r.code}})
                    .ok());
    ProcessResult refused = tolve({"topic", "show", kTopic, "--json"});
    EXPECT_EQ(refused.exit_code, r.exit_code) << r.code << " " << refused.err;
    EXPECT_EQ(refused.out, "");
    const Json error = Json::parse(refused.err).at("error");
    EXPECT_EQ(error.at("code"), r.code);
    EXPECT_EQ(refused.err.find(kAnnToken), std::string::npos);
  }
}

}  // namespace
}  // namespace brackwen::testing
