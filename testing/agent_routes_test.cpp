// The Agents routes of the local API end to end: a Daemon with the stand-in
// worker beside it, the fake remote service, and a Human session file in a
// temporary configuration directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "local-ipc/sha256.h"
#include "local-ipc/token_fixtures.h"
#include "runtime/projection/sqlite.h"
#include "testing/daemon_process.h"
#include "testing/fake_remote/fake_remote_client.h"
#include "testing/worker_stand_in.h"

namespace brackwen::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ipc::fixtures::agent_token;
using ipc::fixtures::human_token;

std::string hex_id(std::string_view prefix, int n) {
  std::string digits = std::to_string(n);
  return std::string(prefix) + std::string(32 - digits.size(), '0') + digits;
}

const std::string kAnn = hex_id("usr_", 1);
const std::string kTopic = hex_id("topic_", 10);
const std::string kActive = hex_id("agtc_", 30);
const std::string kRevoked = hex_id("agtc_", 31);
const std::string kOther = hex_id("agtc_", 32);
const std::string kAnnToken = human_token("ann_token_0123456789");

class AgentRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.started());
    config_ = stand_in_.state_dir().parent_path() / "config";
    ASSERT_EQ(::mkdir(config_.c_str(), 0700), 0);
    const std::string expires = "2999-01-01T00:00:00Z";
    auto seeded = fake_.seed(
        {{"users", {{{"id", kAnn}, {"name", "Ann"}}}},
         {"topics", {{{"id", kTopic}, {"participants", Json::array({kAnn})}}}},
         {"grants",
          {{{"id", kActive}, {"owner", kAnn}, {"topic_id", kTopic}, {"expires_at", expires}},
           {{"id", kRevoked},
            {"owner", kAnn},
            {"topic_id", kTopic},
            {"expires_at", expires},
            {"revoked_at", "2026-01-01T00:00:00Z"}}}},
         {"tokens", {{{"token", kAnnToken}, {"principal", kAnn}}}}});
    ASSERT_TRUE(seeded.ok()) << seeded.error().message;
    write_session(kAnnToken);
    daemon_program_ = stand_in_.copy_daemon();
  }

  void start() {
    daemon_ = std::make_unique<DaemonProcess>(
        stand_in_.state_dir(),
        std::vector<std::pair<std::string, std::string>>{{"BRACKWEN_API_URL", fake_.origin()},
                                                         {"BRACKWEN_CONFIG_DIR", config_}},
        daemon_program_);
    ASSERT_TRUE(daemon_->started()) << daemon_->stderr_so_far();
  }

  void write_session(const std::string& token) {
    const fs::path file = config_ / ("session-" + ipc::sha256_hex(fake_.origin()) + ".json");
    const std::string body = Json{{"token", token}, {"expires_at", "2999-01-01T00:00:00Z"}}.dump();
    const fs::path temporary = file.string() + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    ::close(fd);
    fs::rename(temporary, file);
  }

  HttpCall call(const std::string& method, const std::string& target,
                std::optional<std::string> body = std::nullopt,
                const std::string& token = kAnnToken) const {
    HttpCall c;
    c.method = method;
    c.target = target;
    c.headers = {{"x-brackwen-api-base", fake_.origin()},
                 {"authorization", "Bearer " + token},
                 {"x-brackwen-expect-actor", "human"}};
    if (body) {
      c.headers.emplace_back("content-type", "application/json");
      c.body = std::move(body);
    } else if (method != "GET") {
      c.body = "";
    }
    return c;
  }
  HttpAnswer send(const HttpCall& c) const {
    auto answer = daemon_->call(c);
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(HttpAnswer{});
  }
  // Fills the Human's cache: identity and grants.
  void sync() const {
    HttpAnswer answer = send(call("POST", "/local/v1/sync"));
    ASSERT_EQ(answer.status, 200) << answer.body;
  }
  static std::string code_of(const HttpAnswer& answer) {
    return answer.header("x-brackwen-error-code").value_or("");
  }

  // The stand-in worker's roster text for `ids` under the fake's origin;
  // the settings members deliberately out of order.
  std::string roster(const std::vector<std::string>& ids) const {
    std::string entries;
    for (const std::string& id : ids) {
      if (!entries.empty()) entries += ",";
      entries += R"({"base":")" + fake_.origin() + R"(","id":")" + id +
                 R"(","settings":{"name":"Agent )" + id.substr(id.size() - 2) +
                 R"(","z":1,"a":2}})";
    }
    return R"({"entries":[)" + entries + "]}";
  }

  fake_remote::FakeRemote fake_;
  WorkerStandIn stand_in_;
  fs::path config_;
  fs::path daemon_program_;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(AgentRoutesTest, ListShowsTheCachedGrantsThatTheWorkerKnows) {
  Json scenario = {{"roster", {{"stdout", roster({kActive, kOther})}}}};
  stand_in_.write_scenario(scenario);
  start();

  // Without a cached identity the cache's own error answers; nothing runs.
  HttpAnswer missing = send(call("GET", "/local/v1/agents"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(code_of(missing), "cache_miss");
  sync();
  const std::size_t before = stand_in_.starts_of("roster").size();

  HttpAnswer listed = send(call("GET", "/local/v1/agents"));
  ASSERT_EQ(listed.status, 200) << listed.body;
  // Only the connection the cache holds; its settings as the worker wrote them.
  EXPECT_EQ(listed.body, R"({")" + kActive + R"(":{"name":"Agent 30","z":1,"a":2}})");
  EXPECT_EQ(listed.header("x-brackwen-actor"), "human");
  const auto runs = stand_in_.starts_of("roster");
  ASSERT_EQ(runs.size(), before + 1);
  EXPECT_EQ(runs.back()["args"], Json({stand_in_.state_dir().string(), "roster"}));

  HttpAnswer inspected = send(call("GET", "/local/v1/agents/inspector"));
  ASSERT_EQ(inspected.status, 200) << inspected.body;
  EXPECT_EQ(Json::parse(inspected.body)["workspaces"], Json::object());
  EXPECT_EQ(stand_in_.starts_of("roster").back()["args"],
            Json({stand_in_.state_dir().string(), "roster", fake_.origin(), kAnn}));

  // Caller checks and route selection.
  HttpCall no_actor = call("GET", "/local/v1/agents/inspector");
  no_actor.headers.pop_back();
  const struct {
    const char* what;
    HttpCall call;
    int status;
    const char* code;
  } refusals[] = {
      {"inspector without the expected actor", no_actor, 403, "actor_mismatch"},
      {"an Agent", call("GET", "/local/v1/agents", std::nullopt, agent_token("a_token_0123456789")),
       403, "actor_mismatch"},
      {"a query", call("GET", "/local/v1/agents?x"), 404, "not_found"},
      {"a GET of an identifier", call("GET", "/local/v1/agents/" + kActive), 404, "not_found"},
      {"31 digits", call("PUT", "/local/v1/agents/" + kActive.substr(0, 36), "{}"), 404,
       "not_found"},
      {"upper case", call("DELETE", "/local/v1/agents/agtc_" + std::string(32, 'A')), 404,
       "not_found"},
  };
  for (const auto& r : refusals) {
    HttpAnswer answer = send(r.call);
    EXPECT_EQ(answer.status, r.status) << r.what;
    EXPECT_EQ(code_of(answer), r.code) << r.what;
  }

  // A roster the Daemon cannot read is not a list.
  stand_in_.write_scenario({{"roster", {{"exit", 1}}}});
  HttpAnswer broken = send(call("GET", "/local/v1/agents"));
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(code_of(broken), "agent_settings_unavailable");
}

}  // namespace
}  // namespace brackwen::testing
