// The Agents routes of the local API end to end: a Daemon with the stand-in
// worker beside it, the fake remote service, and a Human session file in a
// temporary configuration directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "local-ipc/session.h"
#include "local-ipc/sha256.h"
#include "runtime/projection/sqlite.h"
#include "testing/cache_seed.h"
#include "testing/daemon_with_remote.h"
#include "testing/token_fixtures.h"
#include "testing/worker_stand_in.h"

namespace brackwen::testing {
namespace agent_routes_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ipc::fixtures::agent_token;
using ipc::fixtures::human_token;

const std::string kAnn = hex_id("usr_", 1);
const std::string kTopic = hex_id("topic_", 0x10);
const std::string kActive = hex_id("agtc_", 0x30);
const std::string kRevoked = hex_id("agtc_", 0x31);
// Not among the seeded grants: to the service it is an unknown connection until the removal test
// seeds it.
const std::string kOther = hex_id("agtc_", 0x32);
const std::string kAnnToken = human_token("ann_token_0123456789");

// Shared setup and helpers for the Agents routes. SetUp prepares the service, the session file and
// the Daemon program but does not start the Daemon, so a test can write the worker's scenario
// first and then call start().
class AgentRoutesTest : public DaemonWithRemoteTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp returns only from that function; the wrapper makes this
    // one stop too, before it seeds a service that may not be running.
    ASSERT_NO_FATAL_FAILURE(DaemonWithRemoteTest::SetUp());
    state_ = stand_in_.state_dir();
    const std::string expires = "2999-01-01T00:00:00Z";
    // Both grants share the owner, the topic and a far expiry, so revoked_at is the one thing
    // besides the identifier that sets them apart.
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

  void start() { start_daemon({}, daemon_program_); }

  // Builds a request as the Human unless another token is given. The header order is relied on by
  // tests that edit the last entry: without a body that is x-brackwen-expect-actor, with a body it
  // is content-type.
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
      // A method other than GET without a body still carries an empty one, as distinct from no
      // body at all.
      c.body = "";
    }
    return c;
  }
  HttpAnswer send(const HttpCall& c) const {
    // A call without an answer records a failure and yields a default HttpAnswer, so the caller's
    // checks can go on without dereferencing an empty optional. ASSERT is not possible here, as it
    // needs a function that returns void.
    auto answer = daemon_->call(c);
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(HttpAnswer{});
  }
  // Fills the Human's cache: identity and grants.
  void sync() const {
    // Goes through the Daemon, so start() must have run. The ASSERT leaves this helper only; the
    // calling test continues.
    HttpAnswer answer = send(call("POST", "/local/v1/sync"));
    ASSERT_EQ(answer.status, 200) << answer.body;
  }
  static std::string code_of(const HttpAnswer& answer) {
    return answer.header("x-brackwen-error-code").value_or("");
  }

  // The stand-in worker's roster text for `ids` under the fake's origin;
  // the settings members deliberately out of order.
  std::string roster(const std::vector<std::string>& ids) const {
    // Written as text because Json sorts its members and would lose the order z, a. For kActive
    // the settings become {"name":"Agent 30","z":1,"a":2}, the name ending in the last two
    // characters of the identifier.
    std::string entries;
    for (const std::string& id : ids) {
      if (!entries.empty()) entries += ",";
      entries += R"({"base":")" + fake_.origin() + R"(","id":")" + id +
                 R"(","settings":{"name":"Agent )" + id.substr(id.size() - 2) +
                 R"(","z":1,"a":2}})";
    }
    return R"({"entries":[)" + entries + "]}";
  }

  // A read-only look into the Daemon's cache.
  std::string cache_text(const std::string& sql) const {
    auto db = projection::Connection::open((stand_in_.state_dir() / "local.sqlite3").string(),
                                           SQLITE_OPEN_READONLY);
    EXPECT_TRUE(db.ok());
    if (!db.ok()) return {};
    auto value =
        projection::query_row(*db, sql, {}, [](const auto& row) { return row.column_text(0); });
    return value.ok() ? *value : std::string("<none>");
  }
  // Returns the logged targets whose method is equal and which contain `part` anywhere, in log
  // order. Because it is a substring match, "/v1/agent/connections" also finds longer paths below
  // it.
  std::vector<std::string> remote_requests(const std::string& method,
                                           const std::string& part) const {
    std::vector<std::string> found;
    auto log = fake_.request_log();
    EXPECT_TRUE(log.ok());
    if (!log.ok()) return found;
    for (const Json& item : log->at("items")) {
      const std::string target = item.at("target");
      if (item.at("method") == method && target.find(part) != std::string::npos) {
        found.push_back(target);
      }
    }
    return found;
  }

  WorkerStandIn stand_in_;
  fs::path daemon_program_;
};

TEST_F(AgentRoutesTest, ListShowsTheCachedGrantsThatTheWorkerKnows) {
  // The worker knows kActive and kOther while the service grants kActive and kRevoked, so kActive
  // is the one connection on both sides.
  Json scenario = {{"roster", {{"stdout", roster({kActive, kOther})}}}};
  stand_in_.write_scenario(scenario);
  start();

  // Without a cached identity the cache's own error answers; nothing runs.
  HttpAnswer missing = send(call("GET", "/local/v1/agents"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(code_of(missing), "cache_miss");
  sync();
  // The reconcile pass can run `roster` as well, so the test asks for growth over this count and
  // not for an exact number.
  const std::size_t before = stand_in_.starts_of("roster").size();

  HttpAnswer listed = send(call("GET", "/local/v1/agents"));
  ASSERT_EQ(listed.status, 200) << listed.body;
  // Only the connection the cache holds; its settings as the worker wrote them.
  EXPECT_EQ(listed.body, R"({")" + kActive + R"(":{"name":"Agent 30","z":1,"a":2}})");
  EXPECT_EQ(listed.header("x-brackwen-actor"), "human");
  EXPECT_GT(stand_in_.starts_of("roster").size(), before);

  HttpAnswer inspected = send(call("GET", "/local/v1/agents/inspector"));
  ASSERT_EQ(inspected.status, 200) << inspected.body;
  EXPECT_EQ(Json::parse(inspected.body)["workspaces"], Json::object());
  // The reconcile pass runs `roster` alone; the inspector names the Human.
  const Json inspector_args = {stand_in_.state_dir().string(), "roster", fake_.origin(), kAnn};
  bool named = false;
  // Searches all the runs, since a run by the reconcile pass may stand before or after the one the
  // inspector caused.
  for (const Json& run : stand_in_.starts_of("roster")) named |= run["args"] == inspector_args;
  EXPECT_TRUE(named);

  // Caller checks and route selection.
  HttpCall no_actor = call("GET", "/local/v1/agents/inspector");
  // A call without a body ends with x-brackwen-expect-actor, so this drops that header and keeps
  // the valid Human token.
  no_actor.headers.pop_back();
  const struct {
    const char* what;
    HttpCall call;
    int status;
    const char* code;
  } refusals[] = {
      {.what = "inspector without the expected actor",
       .call = no_actor,
       .status = 403,
       .code = "actor_mismatch"},
      {.what = "an Agent",
       .call = call("GET", "/local/v1/agents", std::nullopt, agent_token("a_token_0123456789")),
       .status = 403,
       .code = "actor_mismatch"},
      {.what = "a query",
       .call = call("GET", "/local/v1/agents?x"),
       .status = 404,
       .code = "not_found"},
      {.what = "a GET of an identifier",
       .call = call("GET", "/local/v1/agents/" + kActive),
       .status = 404,
       .code = "not_found"},
      {.what = "31 digits",
       .call = call("PUT", "/local/v1/agents/" + kActive.substr(0, 36), "{}"),
       .status = 404,
       .code = "not_found"},
      {.what = "upper case",
       .call = call("DELETE", "/local/v1/agents/agtc_" + std::string(32, 'A')),
       .status = 404,
       .code = "not_found"},
  };
  // Each refusal departs from the route or caller rules in one way. For "31 digits", the 36
  // characters kept are the 5 of "agtc_" and 31 of the 32 digits; the upper-case identifier has
  // the right length, so its letters alone make it fail.
  for (const auto& r : refusals) {
    HttpAnswer answer = send(r.call);
    EXPECT_EQ(answer.status, r.status) << r.what;
    EXPECT_EQ(code_of(answer), r.code) << r.what;
  }

  // A roster the Daemon cannot read is not a list.
  stand_in_.write_scenario({{"roster", {{"exit", 1}}}});
  // The cached grants are still there, yet the answer is an error: an empty object would tell the
  // client that no Agents exist.
  HttpAnswer broken = send(call("GET", "/local/v1/agents"));
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(code_of(broken), "agent_settings_unavailable");
}

// Holds the same members and values as kSettingsForWorker in another order, contextMessages being
// first here and last there. Passing the client's text straight on would therefore fail the
// comparison of the worker's input.
const std::string kSettings =
    R"({"contextMessages":20,"name":"Scout","introduction":"Hi","newMessages":"all",)"
    R"("replyPolicy":"mentions","lazyLoading":true})";
// The one form the worker reads, whatever the order of the request's members.
const std::string kSettingsForWorker =
    R"({"name":"Scout","introduction":"Hi","newMessages":"all","replyPolicy":"mentions",)"
    R"("lazyLoading":true,"contextMessages":20})";

TEST_F(AgentRoutesTest, SettingsGoThroughTheWorker) {
  start();
  const std::string path = "/local/v1/agents/" + kActive;
  // Sends kSettings or another body to kActive under a chosen media type. It overwrites the last
  // header, which is content-type because call() appends it after the others when a body is given.
  auto put = [&](const std::string& type, const std::string& body) {
    HttpCall c = call("PUT", path, body);
    c.headers.back().second = type;
    return send(c);
  };
  // Maps the worker's exit status and output to the client's answer. Exit 1 means a lost race only
  // together with the exact line "settings_changed\n"; without the newline it is unconfirmed, as
  // are an unexpected exit status and a success whose output is not JSON.
  const struct {
    const char* what;
    Json worker;  // the `set` behaviour
    int status;
    std::string code;  // empty: the worker's answer
  } outcomes[] = {
      {.what = "answer", .worker = {{"stdout", R"({"saved":true})"}}, .status = 200, .code = ""},
      {.what = "lost race",
       .worker = {{"exit", 1}, {"stdout", "settings_changed\n"}},
       .status = 409,
       .code = "settings_changed"},
      {.what = "lost race, no newline",
       .worker = {{"exit", 1}, {"stdout", "settings_changed"}},
       .status = 500,
       .code = "agent_settings_unconfirmed"},
      {.what = "not JSON",
       .worker = {{"stdout", "saved"}},
       .status = 500,
       .code = "agent_settings_unconfirmed"},
      {.what = "refused", .worker = {{"exit", 2}}, .status = 400, .code = "invalid_agent_settings"},
      {.what = "not managed", .worker = {{"exit", 3}}, .status = 404, .code = "agent_not_managed"},
      {.what = "other exit",
       .worker = {{"exit", 5}},
       .status = 500,
       .code = "agent_settings_unconfirmed"},
  };
  // The scenario is replaced before each request while the same Daemon keeps running, so the rows
  // share its state and differ in the worker's behaviour.
  for (const auto& o : outcomes) {
    stand_in_.write_scenario({{"set", o.worker}});
    HttpAnswer answer = put("application/json", kSettings);
    EXPECT_EQ(answer.status, o.status) << o.what << ": " << answer.body;
    if (o.code.empty()) {
      EXPECT_EQ(answer.body, R"({"saved":true})") << o.what;
    } else {
      EXPECT_EQ(code_of(answer), o.code) << o.what;
    }
  }
  const auto sets = stand_in_.starts_of("set");
  // The list must hold a run before back() is used on it.
  ASSERT_FALSE(sets.empty());
  EXPECT_EQ(sets.back()["args"],
            Json({stand_in_.state_dir().string(), "set", fake_.origin(), kActive}));
  // The input is compared as text, so the member order the worker reads is part of the check.
  EXPECT_EQ(sets.back()["input"], kSettingsForWorker);

  // The body is judged before anything else runs.
  stand_in_.write_scenario({{"set", {{"stdout", "{}"}}}});
  // The media type matches without regard to case and with a parameter after it, while the
  // "application/jsonx" row below shows that a mere prefix is not enough.
  EXPECT_EQ(put("Application/JSON; charset=utf-8", kSettings).status, 200);
  // The oversized body is 16385 spaces, one byte more than 16 KiB. It is no valid settings
  // document either, so the 413 shows that size is judged before content. The last row is
  // well-formed JSON with five of the six members left out, and gets the same code as unreadable
  // JSON.
  const struct {
    const char* what;
    std::string type;
    std::string body;
    int status;
    const char* code;
  } refusals[] = {
      {.what = "another media type",
       .type = "text/plain",
       .body = kSettings,
       .status = 415,
       .code = "invalid_content_type"},
      {.what = "a longer subtype",
       .type = "application/jsonx",
       .body = kSettings,
       .status = 415,
       .code = "invalid_content_type"},
      {.what = "too large",
       .type = "application/json",
       .body = std::string(16385, ' '),
       .status = 413,
       .code = "body_too_large"},
      {.what = "not settings",
       .type = "application/json",
       .body = R"({"name":"x"})",
       .status = 400,
       .code = "invalid_json"},
  };
  // Taken after the last accepted request. The check at the end of the test compares against it,
  // so it covers the refusals in the table, the request without a type and both grant refusals.
  const std::size_t runs = stand_in_.starts_of("set").size();
  for (const auto& r : refusals) {
    HttpAnswer answer = put(r.type, r.body);
    EXPECT_EQ(answer.status, r.status) << r.what;
    EXPECT_EQ(code_of(answer), r.code) << r.what;
  }
  HttpCall untyped = call("PUT", path, kSettings);
  // This call has a body, so the last header is content-type and not the expected actor.
  untyped.headers.pop_back();
  EXPECT_EQ(code_of(send(untyped)), "invalid_content_type");
  // A revoked grant, and one the service does not list.
  EXPECT_EQ(code_of(send(call("PUT", "/local/v1/agents/" + kRevoked, kSettings))),
            "agent_grant_revoked");
  EXPECT_EQ(code_of(send(call("PUT", "/local/v1/agents/" + kOther, kSettings))),
            "connection_not_found");
  EXPECT_EQ(stand_in_.starts_of("set").size(), runs);
}

// Hiding is judged by the state of the grant: an active one answers 409, a revoked one 204. The
// test starts without sync(), so hiding must work on a cache that has not been filled yet.
TEST_F(AgentRoutesTest, HideMarksOnlyARevokedConnection) {
  start();
  HttpAnswer active = send(call("POST", "/local/v1/agents/" + kActive + "/hide"));
  EXPECT_EQ(active.status, 409);
  EXPECT_EQ(code_of(active), "agent_not_revoked");
  for (int i = 0; i < 2; ++i) {  // hiding twice keeps one row
    HttpAnswer hidden = send(call("POST", "/local/v1/agents/" + kRevoked + "/hide"));
    EXPECT_EQ(hidden.status, 204) << hidden.body;
  }
  // group_concat joins rows with commas, so a duplicate row would read as the identifier twice and
  // fail the comparison.
  EXPECT_EQ(cache_text("SELECT group_concat(connection_id) FROM roster_hidden"), kRevoked);

  // Fills the cache before the snapshot read below, which is expected to return both seeded grants
  // with the hidden mark merged in.
  sync();
  HttpCall read = call("GET", "/v1/agent/connections");
  read.headers.emplace_back("x-brackwen-local-read", "snapshot");
  HttpAnswer page = send(read);
  ASSERT_EQ(page.status, 200) << page.body;
  const Json items = Json::parse(page.body)["items"];
  ASSERT_EQ(items.size(), 2u);
  for (const Json& item : items) {
    // A missing "hidden" counts as false. The equality works both ways: the revoked connection
    // must carry the mark and the active one must not.
    EXPECT_EQ(item.value("hidden", false), item["id"] == kRevoked) << item.dump();
  }

  // A Human the service no longer accepts.
  ASSERT_TRUE(fake_
                  .set_fault({{"path", "/v1/agent/status"},
                              {"action", "status"},
                              {"status", 401},
                              {"code", "unauthorized"}})
                  .ok());
  // This connection is already hidden, yet the service's 401 reaches the client: an existing row
  // does not replace the check of the Human.
  HttpAnswer refused = send(call("POST", "/local/v1/agents/" + kRevoked + "/hide"));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(code_of(refused), "unauthorized");
}

// Follows the order of a removal: the service revokes, the cache records a tombstone, the worker
// detaches. Failing at the first step leaves no tombstone; failing at the last leaves one that is
// not yet detached.
TEST_F(AgentRoutesTest, RemovalRevokesDetachesAndLeavesATombstone) {
  start();
  // The service answers 200 for 204: nothing is recorded.
  ASSERT_TRUE(fake_
                  .set_fault({{"path", "/v1/agent/connections/" + kActive},
                              {"method", "DELETE"},
                              {"action", "reply"},
                              {"status", 200},
                              {"body", "{}"},
                              {"headers", {{"x-brackwen-actor", "human"}}}})
                  .ok());
  HttpAnswer unconfirmed = send(call("DELETE", "/local/v1/agents/" + kActive));
  EXPECT_EQ(unconfirmed.status, 502);
  EXPECT_EQ(code_of(unconfirmed), "agent_management_unconfirmed");
  EXPECT_EQ(cache_text("SELECT CAST(count(*) AS TEXT) FROM roster_tombstones"), "0");

  // A detach that fails leaves the tombstone for the reconcile pass.
  stand_in_.write_scenario({{"detach", {{"exit", 1}}}});
  // The same connection as before, now expected to get past the service, so the fault set above
  // must answer one request and then be spent.
  HttpAnswer incomplete = send(call("DELETE", "/local/v1/agents/" + kActive));
  EXPECT_EQ(incomplete.status, 500);
  EXPECT_EQ(code_of(incomplete), "agent_removal_incomplete");
  // Both attempts reached the service: the unconfirmed one, answered by the fault, and the one
  // whose detach failed.
  EXPECT_EQ(remote_requests("DELETE", kActive).size(), 2u);

  stand_in_.write_scenario({{"detach", {{"exit", 0}}}});
  // kActive has been revoked by now, so a complete removal needs a fresh grant.
  ASSERT_TRUE(fake_
                  .seed({{"grants",
                          {{{"id", kOther},
                            {"owner", kAnn},
                            {"topic_id", kTopic},
                            {"expires_at", "2999-01-01T00:00:00Z"}}}}})
                  .ok());
  HttpAnswer removed = send(call("DELETE", "/local/v1/agents/" + kOther));
  EXPECT_EQ(removed.status, 204) << removed.body;
  // The tombstone stays after a successful detach and is marked 1, and the check after it shows
  // that it also keeps the owner.
  EXPECT_EQ(
      cache_text("SELECT CAST(detached AS TEXT) FROM roster_tombstones WHERE connection_id='" +
                 kOther + "'"),
      "1");
  EXPECT_EQ(
      cache_text("SELECT owner_id FROM roster_tombstones WHERE connection_id='" + kOther + "'"),
      kAnn);
  const auto detaches = stand_in_.starts_of("detach");
  ASSERT_FALSE(detaches.empty());
  EXPECT_EQ(detaches.back()["args"],
            Json({stand_in_.state_dir().string(), "detach", fake_.origin(), kOther}));
}

// Enrollment against the stand-in worker, whose "prepare" and "add" answers
// are those a worker gives for this request.
class EnrollmentTest : public AgentRoutesTest {
 protected:
  // Runs the base setup first, as the paths come from it. steer() comes last because its answers
  // embed repo_ and the resolved state_.
  void SetUp() override {
    AgentRoutesTest::SetUp();
    // The project lies beside the state directory, not inside it.
    repo_ = stand_in_.state_dir().parent_path() / "project";
    ASSERT_EQ(::mkdir(repo_.c_str(), 0700), 0);
    // The worker's answers name the state directory with symbolic links resolved. Checks of the
    // worker's arguments use stand_in_.state_dir() instead, which is the path as it was passed.
    state_ = fs::canonical(stand_in_.state_dir());
    steer();
  }
  // Scripts both `manage` actions at once, so one scenario serves a whole enrollment. An empty
  // prepared_connection is written as an empty string, not left out.
  void steer(const std::string& prepared_connection = "") {
    Json prepared = {{"id", "scout"},
                     {"repo", repo_.string()},
                     {"stateDir", state_},
                     {"baseline", "main"},
                     {"connectionId", prepared_connection}};
    // The worker answers in camel case; the client's reply carries the same value under
    // workspace_access, so the Daemon must translate the names and cannot just forward this text.
    Json added = {{"id", "scout"},
                  {"baseline", "main"},
                  {"harness", "jcode"},
                  {"workspaceAccess", "read-only"},
                  {"workspace", (state_ / "worktree-scout").string()}};
    stand_in_.write_scenario(
        {{"manage",
          {{"actions",
            {{"prepare", {{"stdout", prepared.dump()}}}, {"add", {{"stdout", added.dump()}}}}}}}});
  }
  // The smallest request the tests enroll with. It has no name, and the creation sent to the
  // service is expected to carry the id "scout" in its place.
  Json request() const {
    return {{"options", {{"id", "scout"}, {"topicId", kTopic}, {"repo", repo_.string()}}}};
  }
  HttpAnswer create(const Json& body) const {
    return send(call("POST", "/local/v1/managed-agents/create", body.dump()));
  }
  // Looks at the top level of the configuration directory only. Directory order is unspecified, so
  // callers check the count before they take an element.
  std::vector<fs::path> config_files(const std::string& prefix) const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(config_)) {
      if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
    }
    return found;
  }
  // A file that is missing reads as an empty string, so comparisons with expected content fail
  // instead of throwing.
  static std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The mask drops the file type and keeps the permission and special bits: a regular file with
  // st_mode 0100600 gives 0600. The structure starts zeroed, so a file that cannot be examined
  // gives 0 and fails a comparison with 0600.
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  fs::path repo_;
};

// Enrolls once, then repeats the request under changed conditions. The steps build on each other:
// the repeat needs the stored credential, and the later ones need it removed.
TEST_F(EnrollmentTest, CreateEnrollsAndARepeatConverges) {
  start();
  HttpAnswer first = create(request());
  ASSERT_EQ(first.status, 200) << first.body;
  const Json reply = Json::parse(first.body);
  // Both identifiers are new in each run, so they are taken from the reply and then checked
  // against the files, the service and the worker's input.
  const std::string connection = reply["connection_id"];
  const std::string device = reply["device_id"];
  // Comparing the whole object also catches a member that should not be in the reply.
  EXPECT_EQ(reply, Json({{"agent_dm", true},
                         {"baseline", "main"},
                         {"connection_id", connection},
                         {"device_id", device},
                         {"harness", "jcode"},
                         {"id", "scout"},
                         {"registered", true},
                         {"subscribed", true},
                         {"topic_id", kTopic},
                         {"workspace", (state_ / "worktree-scout").string()},
                         {"workspace_access", "read-only"}}));

  // The device file and the credential, private, in the configuration
  // directory; the credential's name is the key the service was offered.
  const fs::path device_file = config_ / ("device-" + ipc::sha256_hex(fake_.origin()) + ".id");
  // The content equals the identifier exactly, so this file has no closing newline, unlike the
  // credential file.
  EXPECT_EQ(read_file(device_file), device);
  EXPECT_EQ(mode_of(device_file), 0600u);
  const auto tokens = config_files("launch-");
  ASSERT_EQ(tokens.size(), 1u);
  const std::string key = tokens[0].stem().string();
  // The 7 characters of "launch-" leave 64 for the rest of the key.
  EXPECT_EQ(key.size(), 71u);
  // 48 characters of credential and the newline checked on the next line.
  EXPECT_EQ(read_file(tokens[0]).size(), 49u);
  EXPECT_EQ(read_file(tokens[0]).back(), '\n');
  EXPECT_EQ(mode_of(tokens[0]), 0600u);
  EXPECT_TRUE(config_files(".tmp").empty());
  auto log = fake_.request_log();
  ASSERT_TRUE(log.ok());
  int creations = 0;
  for (const Json& item : log->at("items")) {
    // Asks for the exact target, since requests on a single connection have longer paths that must
    // not count as creations.
    if (item["method"] != "POST" || item["target"] != "/v1/agent/connections") continue;
    ++creations;
    bool keyed = false;
    // The log keeps each header as an array of name and value. Json makes an array of two plain
    // strings here; it would make an object only from a list of pairs.
    for (const Json& header : item["headers"]) keyed |= header == Json({"idempotency-key", key});
    EXPECT_TRUE(keyed) << item.dump();
    EXPECT_EQ(
        Json::parse(item["body"].get<std::string>()),
        Json({{"description", ""},
              {"name", "scout"},
              {"scopes",
               {"conversation.read", "event.ack", "event.read", "message.send", "topic.read"}},
              {"topic_id", kTopic}}));
  }
  EXPECT_EQ(creations, 1);

  // What the worker was asked: "prepare" without a deadline, "add" with the
  // connection, the device, the credential and a deadline in "Z" form.
  const auto manages = stand_in_.starts_of("manage");
  // Exactly two runs make the indexes below valid and fix their order: "prepare" has to come
  // before the connection exists, "add" after it.
  ASSERT_EQ(manages.size(), 2u);
  EXPECT_EQ(manages[0]["args"],
            Json({stand_in_.state_dir().string(), "manage", fake_.origin(), kAnn}));
  const Json prepare = Json::parse(manages[0]["input"].get<std::string>());
  EXPECT_EQ(prepare["action"], "prepare");
  EXPECT_FALSE(prepare.contains("publishBefore"));
  // Set by the Daemon itself: the client's request has no "reuse", and one that sends it is
  // refused in RequestsAreJudgedBeforeAnyLock.
  EXPECT_EQ(prepare["reuse"], true);
  const Json add = Json::parse(manages[1]["input"].get<std::string>());
  EXPECT_EQ(add["action"], "add");
  EXPECT_EQ(add["options"]["connectionId"], connection);
  EXPECT_EQ(add["options"]["deviceId"], device);
  EXPECT_EQ(add["options"]["credentialFile"], tokens[0].string());
  EXPECT_TRUE(add["publishBefore"].get<std::string>().ends_with("Z"));

  // The same request again: the same answer, no new connection.
  ASSERT_TRUE(fake_.clear_log().ok());
  HttpAnswer again = create(request());
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Json::parse(again.body), reply);
  EXPECT_TRUE(remote_requests("POST", "/v1/agent/connections").empty());
  EXPECT_TRUE(remote_requests("PUT", "/device").empty());

  // Without the credential the service replays the creation, which cannot
  // give it again: the client learns which connection it is.
  fs::remove(tokens[0]);
  HttpAnswer lost = create(request());
  EXPECT_EQ(lost.status, 409);
  EXPECT_EQ(code_of(lost), "agent_credential_unavailable");
  EXPECT_EQ(Json::parse(lost.body)["error"]["connection_id"], connection);
  // No credential file may appear for a token that was not received.
  EXPECT_TRUE(config_files("launch-").empty());

  // Another body under the same key.
  Json renamed = request();
  // The conflict shows that the key does not depend on the name; if it did, this would be a new
  // creation under another key.
  renamed["options"]["name"] = "Other";
  HttpAnswer conflict = create(renamed);
  EXPECT_EQ(code_of(conflict), "idempotency_conflict");
}

// A credential the service issued is kept even when the reply that carried
// it fails a later check, so that a retry probes it instead of losing it.
TEST_F(EnrollmentTest, AnIssuedCredentialIsKeptWhenItsReplyFailsACheck) {
  start();
  const std::string token = agent_token(std::string(43, 'A'));
  const Json created = {
      {"id", hex_id("agtc_", 0x99)},
      {"name", "scout"},
      {"description", ""},
      {"topic_id", kTopic},
      {"scopes", {"conversation.read", "event.ack", "event.read", "message.send", "topic.read"}},
      {"token", token}};  // no expiry: the grant check fails
  ASSERT_TRUE(fake_
                  .set_fault({{"path", "/v1/agent/connections"},
                              {"method", "POST"},
                              {"action", "reply"},
                              {"status", 201},
                              {"body", created.dump()},
                              {"headers", {{"x-brackwen-actor", "human"}}}})
                  .ok());
  // The client gets a 502, but the token in the reply must already be on disk, with the newline
  // and mode of any other stored credential.
  HttpAnswer failed = create(request());
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(code_of(failed), "agent_management_unconfirmed");
  const auto tokens = config_files("launch-");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(read_file(tokens[0]), token + "\n");
  EXPECT_EQ(mode_of(tokens[0]), 0600u);

  // The retry asks the service about the stored credential as the Agent.
  ASSERT_TRUE(fake_.clear_log().ok());
  HttpAnswer retry = create(request());
  // The token came from the fault's reply, so the service does not accept it on the retry. The
  // flow then ends there: it neither creates a second connection nor removes or rewrites the file.
  EXPECT_EQ(code_of(retry), "agent_credential_unavailable");
  EXPECT_TRUE(remote_requests("POST", "/v1/agent/connections").empty());
  EXPECT_EQ(read_file(tokens[0]), token + "\n");
}

// Access, resume, pause and migrate of an enrolled Agent go to the worker
// once its binding and grant are confirmed.
TEST_F(EnrollmentTest, ManagedActionsOfAnEnrolledAgent) {
  start();
  // Gives the service a real connection and device, whose identifiers the binding below must
  // repeat for the Daemon to confirm it.
  HttpAnswer created = create(request());
  ASSERT_EQ(created.status, 200) << created.body;
  const Json reply = Json::parse(created.body);
  const Json binding = {{"id", "scout"},
                        {"apiOrigin", fake_.origin()},
                        {"senderId", kAnn},
                        {"connectionId", reply["connection_id"]},
                        {"deviceId", reply["device_id"]},
                        {"topicId", kTopic},
                        {"revision", 3}};
  const fs::path bindings = stand_in_.state_dir() / "managed-agents.json";
  {
    const std::string text = Json::array({binding}).dump();
    const int fd = ::open(bindings.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // A short write counts as a failure, as the Daemon would otherwise read half a document.
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  // Replaces the whole scenario, so only the named action has an answer; it must be called before
  // each post().
  auto steer_manage = [&](const std::string& action, const std::string& out) {
    stand_in_.write_scenario({{"manage", {{"actions", {{action, {{"stdout", out}}}}}}}});
  };
  auto post = [&](const std::string& action, const Json& body) {
    return send(call("POST", "/local/v1/managed-agents/" + action, body.dump()));
  };
  // Names neither connection nor revision. The Daemon has to fill both in from the binding, as the
  // comparison of the sent options shows.
  const Json current = {{"mode", "read-only"}, {"options", {{"id", "scout"}}}};
  const Json granted = {{"id", "scout"}, {"workspace_access", "read-only"}};

  steer_manage("access", granted.dump());
  HttpAnswer access = post("access", current);
  ASSERT_EQ(access.status, 200) << access.body;
  EXPECT_EQ(Json::parse(access.body), granted);
  const Json sent = Json::parse(stand_in_.starts_of("manage").back()["input"].get<std::string>());
  // An exact match, so options that are unset must be absent and not written as null or empty.
  EXPECT_EQ(
      sent["options"],
      Json({{"connectionId", reply["connection_id"]}, {"expectedRevision", 3}, {"id", "scout"}}));
  EXPECT_TRUE(sent["publishBefore"].get<std::string>().ends_with("Z"));

  // Rows with an empty worker answer are expected to be refused by the Daemon's own checks. The
  // first row is different: the worker does answer, but one member beyond id and workspace_access
  // makes the answer unconfirmed. The old revision fails because 2 is compared with the binding's
  // 3.
  const struct {
    const char* what;
    std::string action;
    Json body;
    std::string worker;
    int status;
    const char* code;
  } cases[] = {
      {.what = "an answer with more",
       .action = "access",
       .body = current,
       .worker = Json({{"id", "scout"}, {"workspace_access", "read-only"}, {"x", 1}}).dump(),
       .status = 502,
       .code = "agent_management_unconfirmed"},
      {.what = "an old revision",
       .action = "access",
       .body =
           {{"mode", "read-only"},
            {"options",
             {{"id", "scout"}, {"connectionId", reply["connection_id"]}, {"expectedRevision", 2}}}},
       .worker = "",
       .status = 409,
       .code = "settings_changed"},
      {.what = "another mode",
       .action = "access",
       .body = {{"mode", "READ-ONLY"}, {"options", {{"id", "scout"}}}},
       .worker = "",
       .status = 400,
       .code = "agent_management_rejected"},
      {.what = "a member too many",
       .action = "access",
       .body = {{"mode", "read-only"}, {"options", {{"id", "scout"}, {"x", 1}}}},
       .worker = "",
       .status = 400,
       .code = "invalid_json"},
      {.what = "no binding",
       .action = "access",
       .body = {{"mode", "read-only"}, {"options", {{"id", "other"}}}},
       .worker = "",
       .status = 404,
       .code = "connection_not_found"},
      {.what = "full workspace",
       .action = "pause",
       .body = {{"options", {{"id", "scout"}, {"workspaceFull", true}}}},
       .worker = "",
       .status = 400,
       .code = "agent_management_rejected"},
      {.what = "a device without connection",
       .action = "pause",
       .body = {{"options", {{"id", "scout"}, {"deviceId", "d"}}}},
       .worker = "",
       .status = 400,
       .code = "agent_management_rejected"},
      {.what = "bad id",
       .action = "resume",
       .body = {{"options", {{"id", "Scout"}}}},
       .worker = "",
       .status = 400,
       .code = "agent_management_rejected"},
  };
  for (const auto& c : cases) {
    steer_manage(c.action, c.worker);
    HttpAnswer answer = post(c.action, c.body);
    EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
    EXPECT_EQ(code_of(answer), c.code) << c.what;
  }

  // These three actions take no mode, and the worker's answer reaches the client byte for byte,
  // unlike "access", whose answer must have a fixed shape. The same word serves as the route's
  // last part and as the document's "action".
  for (const std::string action : {"pause", "resume", "migrate"}) {
    steer_manage(action, R"({"state":")" + action + R"("})");
    HttpAnswer answer = post(action, {{"options", {{"id", "scout"}}}});
    EXPECT_EQ(answer.status, 200) << action << ": " << answer.body;
    EXPECT_EQ(answer.body, R"({"state":")" + action + R"("})");
    EXPECT_EQ(
        Json::parse(stand_in_.starts_of("manage").back()["input"].get<std::string>())["action"],
        action);
  }
}

// Another sign-in while the worker prepares: the flow stops before it
// changes anything at the remote service.
TEST_F(EnrollmentTest, ASessionChangeStopsTheFlow) {
  start();
  // Carries the same token as the session the test began with, so replacing the file during the
  // flow is enough to count as a change; a comparison of tokens alone would miss it.
  const Json session = {{"token", kAnnToken}, {"expires_at", "2998-01-01T00:00:00Z"}};
  Json scenario = {{"manage",
                    {{"actions",
                      {{"prepare",
                        {{"stdout", Json({{"id", "scout"},
                                          {"repo", repo_.string()},
                                          {"stateDir", state_},
                                          {"baseline", "main"}})
                                        .dump()},
                         {"config_file",
                          {{"name", "session-" + ipc::sha256_hex(fake_.origin()) + ".json"},
                           {"content", session.dump()}}}}}}}}}};
  stand_in_.write_scenario(scenario);
  HttpAnswer changed = create(request());
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(code_of(changed), "session_changed");
  // Neither a creation at the service nor a credential file on disk: the change is noticed before
  // either is made.
  EXPECT_TRUE(remote_requests("POST", "/v1/agent/connections").empty());
  EXPECT_TRUE(config_files("launch-").empty());
}

TEST_F(EnrollmentTest, RequestsAreJudgedBeforeAnyLock) {
  start();
  // Applies one change to a copy of a request that is otherwise valid, so the expected code can be
  // traced to that change.
  auto with = [&](const std::function<void(Json&)>& change) {
    Json body = request();
    change(body);
    return body;
  };
  // An adoption needs its parts together: a device without a connection and a connection without a
  // credential file both get invalid_agent_adoption. The name row embeds the caller's own token
  // after an "x", so the check must find it inside a longer string.
  const struct {
    const char* what;
    Json body;
    int status;
    const char* code;
  } cases[] = {
      {.what = "reuse",
       .body = with([](Json& b) { b["reuse"] = true; }),
       .status = 400,
       .code = "agent_management_rejected"},
      {.what = "upper-case Topic",
       .body = with([](Json& b) { b["options"]["topicId"] = "topic_" + std::string(32, 'A'); }),
       .status = 400,
       .code = "invalid_topic_id"},
      {.what = "a device",
       .body = with([](Json& b) { b["options"]["deviceId"] = "dev_x"; }),
       .status = 400,
       .code = "invalid_agent_adoption"},
      {.what = "connection without file",
       .body = with([](Json& b) { b["options"]["connectionId"] = kActive; }),
       .status = 400,
       .code = "invalid_agent_adoption"},
      {.what = "relative project",
       .body = with([](Json& b) { b["options"]["repo"] = "project"; }),
       .status = 400,
       .code = "agent_workspace_invalid"},
      {.what = "the token in the name",
       .body = with([](Json& b) { b["options"]["name"] = "x" + kAnnToken; }),
       .status = 400,
       .code = "invalid_agent_name"},
      {.what = "codex",
       .body = with([](Json& b) { b["options"]["harness"] = "codex"; }),
       .status = 400,
       .code = "agent_harness_unsupported"},
      {.what = "bad id",
       .body = with([](Json& b) { b["options"]["id"] = "1scout"; }),
       .status = 400,
       .code = "invalid_agent_id"},
  };
  for (const auto& c : cases) {
    HttpAnswer answer = create(c.body);
    EXPECT_EQ(answer.status, c.status) << c.what;
    EXPECT_EQ(code_of(answer), c.code) << c.what;
  }
  // Covers all the rows at once: none of them may have got as far as "prepare".
  EXPECT_TRUE(stand_in_.starts_of("manage").empty());

  // The Human session's lock held elsewhere: at once, never waited for.
  auto held = ipc::try_lock_session(config_, fake_.origin());
  ASSERT_TRUE(held.ok());
  HttpAnswer busy = create(request());
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(code_of(busy), "session_changed");
}

}  // namespace agent_routes_test
}  // namespace brackwen::testing
