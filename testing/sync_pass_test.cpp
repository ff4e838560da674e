// The sync pass through the real Daemon against the fake remote service:
// POST /local/v1/sync fills the cache, and cached reads answer what the remote
// service holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "local-ipc/sha256.h"
#include "runtime/daemon/background_sync.h"
#include "runtime/projection/queries.h"
#include "runtime/projection/sqlite.h"
#include "testing/cache_seed.h"
#include "testing/cache_view.h"
#include "testing/daemon_with_remote.h"
#include "testing/eventually.h"
#include "testing/token_fixtures.h"

namespace brackwen::testing {
namespace sync_pass_test {

using ::brackwen::ipc::fixtures::agent_token;
using ::brackwen::ipc::fixtures::human_token;

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string kAnn = hex_id("usr_", 1);
const std::string kBen = hex_id("usr_", 2);
const std::string kCleo = hex_id("usr_", 3);
const std::string kTalk = hex_id("topic_", 0x10);
const std::string kQuiet = hex_id("topic_", 0x11);
const std::string kElsewhere = hex_id("topic_", 0x12);
const std::string kBusy = hex_id("topic_", 0x13);
const std::string kShared = hex_id("topic_", 0x14);
const std::string kAnnBen = hex_id("conv_", 0x20);
const std::string kAnnAgent = hex_id("conv_", 0x21);
const std::string kHelper = hex_id("agtc_", 0x30);
const std::string kBound = hex_id("agtc_", 0x31);
const std::string kAnnToken = human_token("ann_token_0123456789");
const std::string kHelperToken = agent_token("helper_token_0123456789");
const std::string kBoundToken = agent_token("bound_token_0123456789");

Json message(const std::string& room, const std::string& author, int n) {
  return {{"room", room}, {"author", author}, {"text", "m" + std::to_string(n)}};
}

class SyncPassTest : public DaemonWithRemoteTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonWithRemoteTest::SetUp());
    auto seeded = fake_.seed(
        {{"users", {{{"id", kAnn}}, {{"id", kBen}}, {{"id", kCleo}}}},
         {"friends", Json::array({Json::array({kAnn, kBen}), Json::array({kBen, kCleo})})},
         {"topics",
          {{{"id", kTalk}, {"participants", Json::array({kAnn, kBen})}},
           {{"id", kQuiet}, {"participants", Json::array({kAnn})}},
           {{"id", kElsewhere}, {"participants", Json::array({kBen})}},
           {{"id", kShared}, {"participants", Json::array({kAnn})}}}},
         {"dms",
          {{{"id", kAnnBen}, {"members", Json::array({kAnn, kBen})}},
           {{"id", kAnnAgent}, {"members", Json::array({kAnn, kHelper})}}}},
         {"grants",
          {{{"id", kHelper},
            {"owner", kAnn},
            {"scopes", Json::array({"conversation.read", "topic.search"})},
            {"topic_grants", {{{"topic_id", kShared}}}}}}},
         {"tokens",
          {{{"token", kAnnToken}, {"principal", kAnn}},
           {{"token", kHelperToken}, {"principal", kHelper}}}}});
    ASSERT_TRUE(seeded.ok()) << seeded.error().code << " " << seeded.error().message;
    Json messages = Json::array();
    for (int i = 1; i <= 30; ++i) messages.push_back(message(kTalk, i % 2 ? kAnn : kBen, i));
    for (int i = 1; i <= 5; ++i) messages.push_back(message(kAnnBen, kBen, i));
    for (int i = 1; i <= 3; ++i) messages.push_back(message(kShared, kAnn, i));
    for (int i = 1; i <= 2; ++i) messages.push_back(message(kAnnAgent, kAnn, i));
    ASSERT_TRUE(fake_.seed({{"messages", messages}}).ok());
    ASSERT_NO_FATAL_FAILURE(write_session(kAnnToken));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
  }

  HttpCall local_call(const std::string& method, const std::string& target,
                      const std::string& token) const {
    HttpCall call;
    call.method = method;
    call.target = target;
    call.headers = {{"x-brackwen-api-base", fake_.origin()}, {"authorization", "Bearer " + token}};
    if (method == "POST") call.body = "";
    return call;
  }
  // POST /local/v1/sync.
  HttpAnswer sync(const std::string& token = kAnnToken) const {
    auto answer = daemon_->call(local_call("POST", "/local/v1/sync", token));
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(HttpAnswer{});
  }
  Json sync_report(const std::string& token = kAnnToken) const {
    HttpAnswer answer = sync(token);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.status == 200 ? Json::parse(answer.body) : Json();
  }
  // A cached read of a remote route.
  HttpAnswer cached(const std::string& target, const std::string& token = kAnnToken) const {
    HttpCall call = local_call("GET", target, token);
    call.headers.emplace_back("x-brackwen-local-read", "snapshot");
    auto answer = daemon_->call(call);
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(HttpAnswer{});
  }
  Json cached_json(const std::string& target, const std::string& token = kAnnToken) const {
    HttpAnswer answer = cached(target, token);
    EXPECT_EQ(answer.status, 200) << target << ": " << answer.body;
    return answer.status == 200 ? Json::parse(answer.body) : Json();
  }
  // The same route asked of the remote service itself.
  Json remote_json(const std::string& target, const std::string& token = kAnnToken) const {
    fake_remote::HttpCall call;
    call.target = target;
    call.headers = {{"authorization", "Bearer " + token}};
    auto answer = fake_.call(call);
    EXPECT_TRUE(answer.ok() && answer->status == 200) << target;
    return answer.ok() ? Json::parse(answer->body) : Json();
  }
  // Items of a list answer by id.
  static std::map<std::string, Json> by_id(const Json& page) {
    std::map<std::string, Json> items;
    for (const Json& item : page.value("items", Json::array())) items[item.at("id")] = item;
    return items;
  }
  // The targets the remote service was asked for since the log was cleared.
  std::vector<std::string> requested(std::string_view part) const {
    std::vector<std::string> targets;
    auto log = fake_.request_log();
    EXPECT_TRUE(log.ok());
    if (!log.ok()) return targets;
    for (const Json& item : log->at("items")) {
      const std::string target = item.at("target");
      if (target.find(part) != std::string::npos) targets.push_back(target);
    }
    return targets;
  }
};

TEST_F(SyncPassTest, AFirstPassFillsTheCacheWithWhatTheRemoteServiceHolds) {
  const Json report = sync_report();
  EXPECT_EQ(report.at("actor").at("id"), kAnn);
  EXPECT_EQ(report.at("topics"), 3);
  EXPECT_EQ(report.at("conversations"), 2);
  EXPECT_EQ(report.size(), 6u);

  for (const std::string route : {"/v1/topics", "/v1/dm", "/v1/friends", "/v1/agent/connections"}) {
    SCOPED_TRACE(route);
    const Json mine = cached_json(route + "?limit=100");
    const Json theirs = remote_json(route + "?limit=100");
    EXPECT_FALSE(mine.at("items").empty());
    EXPECT_EQ(by_id(mine), by_id(theirs));
  }
  EXPECT_FALSE(by_id(cached_json("/v1/topics?limit=100")).contains(kElsewhere));

  // Message pages as the remote service pages them (the bootstrap keeps the
  // 20 newest messages of each recent thread).
  for (const std::string& room : {"/v1/topics/" + kTalk, "/v1/dm/" + kAnnBen}) {
    SCOPED_TRACE(room);
    const Json mine = cached_json(room + "/messages?limit=20");
    const Json theirs = remote_json(room + "/messages?limit=20&latest=true");
    EXPECT_EQ(mine.at("items"), theirs.at("items"));
    EXPECT_EQ(mine.at("sync_cursor"), theirs.at("sync_cursor"));
    EXPECT_EQ(mine.at("has_previous"), theirs.at("has_previous"));
  }

  // A message posted meanwhile is in the cache after the next pass.
  auto posted = fake_.post_message(message(kAnnBen, kBen, 99));
  ASSERT_TRUE(posted.ok());
  sync_report();
  const Json page = cached_json("/v1/dm/" + kAnnBen + "/messages?limit=20");
  ASSERT_FALSE(page.at("items").empty());
  EXPECT_EQ(page.at("items").back().at("message_id"), posted->at("message_id"));
  EXPECT_EQ(page.at("items"),
            remote_json("/v1/dm/" + kAnnBen + "/messages?limit=20&latest=true").at("items"));
}

TEST_F(SyncPassTest, APassWithNothingNewWritesNothingButCursors) {
  sync_report();
  Cache cache(state_);
  const std::string before = cache.rows();
  ASSERT_TRUE(fake_.clear_log().ok());
  const Json report = sync_report();
  EXPECT_EQ(report.at("messages_fetched"), 0);
  EXPECT_EQ(report.at("removed_threads"), 0);
  EXPECT_EQ(cache.rows(), before);
  // The kinds with a feed cursor are read through the feed, the grants in
  // full, and no room is asked for its history.
  EXPECT_TRUE(requested("/messages").empty());
  EXPECT_TRUE(requested("/v1/topics?").empty());
  EXPECT_TRUE(requested("/v1/dm?").empty());
  EXPECT_FALSE(requested("/v1/mobile/changes?").empty());
  EXPECT_FALSE(requested("/v1/agent/connections?").empty());
}

TEST_F(SyncPassTest, AnExpiredChangeFeedFallsBackToAFullListing) {
  sync_report();
  ASSERT_TRUE(fake_.clear_log().ok());
  ASSERT_TRUE(fake_.expire_changes().ok());
  const std::string fresh = hex_id("topic_", 0x15);
  ASSERT_TRUE(
      fake_.seed({{"topics", {{{"id", fresh}, {"participants", Json::array({kAnn})}}}}}).ok());
  sync_report();
  // A cursor-less feed request, then the listing, for every feed kind.
  const auto changes = requested("/v1/mobile/changes?");
  EXPECT_TRUE(std::any_of(changes.begin(), changes.end(), [](const std::string& target) {
    return target.find("cursor=") == std::string::npos && target.find("kind=topics") != target.npos;
  }));
  EXPECT_FALSE(requested("/v1/topics?limit=100&participating=true").empty());
  EXPECT_FALSE(requested("/v1/dm?limit=100").empty());
  EXPECT_TRUE(by_id(cached_json("/v1/topics?limit=100")).contains(fresh));
  EXPECT_EQ(by_id(cached_json("/v1/topics?limit=100")), by_id(remote_json("/v1/topics?limit=100")));
}

TEST_F(SyncPassTest, AnAgentCachesOnlyWhatItsGrantAllows) {
  const Json report = sync_report(kHelperToken);
  EXPECT_EQ(report.at("actor").at("type"), "agent");
  // Its one Topic and its one conversation, as the remote service shows them.
  EXPECT_EQ(by_id(cached_json("/v1/topics?limit=100", kHelperToken)),
            by_id(remote_json("/v1/topics?limit=100", kHelperToken)));
  EXPECT_EQ(by_id(cached_json("/v1/dm?limit=100", kHelperToken)),
            by_id(remote_json("/v1/dm?limit=100", kHelperToken)));
  EXPECT_EQ(by_id(cached_json("/v1/dm?limit=100", kHelperToken)).size(), 1u);
  EXPECT_EQ(cached_json("/v1/topics/" + kShared + "/messages?limit=20", kHelperToken).at("items"),
            remote_json("/v1/topics/" + kShared + "/messages?limit=20&latest=true", kHelperToken)
                .at("items"));
  // Friends and grants are a Human's alone.
  EXPECT_EQ(cached("/v1/friends", kHelperToken).status, 403);
  Cache cache(state_);
  const std::string agent_key =
      ipc::sha256_hex(fake_.origin() + std::string(1, '\0') + kHelperToken);
  EXPECT_EQ(cache.integer("SELECT count(*) FROM catalog WHERE profile='" + agent_key +
                          "' AND kind IN ('friends','grants')"),
            0);
  EXPECT_EQ(cache.integer("SELECT count(*) FROM catalog WHERE profile='" + agent_key +
                          "' AND body IS NOT NULL AND id IN ('" + kTalk + "','" + kAnnBen + "')"),
            0);
}

TEST_F(SyncPassTest, AResetRoomPagesBackNoFurtherThanItsBound) {
  // An Agent bound to a Topic it may not read as a whole knows the room only
  // by its id: bootstrapped while the room is empty, its history starts reset.
  ASSERT_TRUE(fake_
                  .seed({{"topics", {{{"id", kBusy}, {"participants", Json::array({kAnn})}}}},
                         {"grants",
                          {{{"id", kBound},
                            {"owner", kAnn},
                            {"topic_id", kBusy},
                            {"scopes", Json::array({"conversation.read"})}}}},
                         {"tokens", {{{"token", kBoundToken}, {"principal", kBound}}}}})
                  .ok());
  // Background passes of the profile must leave the room as the bootstrap
  // left it until the room fills up.
  auto fault = fake_.set_fault({{"path", "/v1/topics/" + kBusy + "/messages*"},
                                {"action", "status"},
                                {"status", 503},
                                {"code", "unavailable"},
                                {"sticky", true}});
  ASSERT_TRUE(fault.ok());
  sync_report(kBoundToken);
  Cache cache(state_);
  const std::string key = ipc::sha256_hex(fake_.origin() + std::string(1, '\0') + kBoundToken);
  ASSERT_EQ(
      cache.text("SELECT cursor||'|'||previous_cursor FROM history WHERE profile='" + key + "'"),
      "|");

  // A busy room: far more messages than one pass may gather.
  Json messages = Json::array();
  for (int i = 1; i <= 1500; ++i) messages.push_back(message(kBusy, kAnn, i));
  ASSERT_TRUE(fake_.clear_log().ok());
  ASSERT_TRUE(fake_.seed({{"messages", messages}}).ok());
  ASSERT_TRUE(fake_.clear_faults().ok());
  sync_report(kBoundToken);

  EXPECT_EQ(cache.integer("SELECT count(*) FROM messages WHERE profile='" + key + "'"), 1000);
  EXPECT_EQ(cache.integer("SELECT min(sequence) FROM messages WHERE profile='" + key + "'"), 501);
  EXPECT_EQ(requested("before=").size(), 9u);
  // What was not gathered stays readable from the remote service.
  const Json page = cached_json("/v1/topics/" + kBusy + "/messages?limit=100", kBoundToken);
  EXPECT_EQ(page.at("items").size(), 100u);
  EXPECT_EQ(page.at("items"),
            remote_json("/v1/topics/" + kBusy + "/messages?limit=100&latest=true", kBoundToken)
                .at("items"));
}

TEST_F(SyncPassTest, AMessageIdUnderAnotherSequenceFailsOnlyItsRoom) {
  sync_report();
  const Json cached_page = cached_json("/v1/dm/" + kAnnBen + "/messages?limit=20");
  const std::string moved = cached_page.at("items").front().at("message_id");
  // The remote service now gives a cached message a second place, while
  // another room moves on normally.
  Json again = message(kAnnBen, kBen, 100);
  again["message_id"] = moved;
  ASSERT_TRUE(fake_.seed({{"messages", {again}}}).ok());
  auto posted = fake_.post_message(message(kTalk, kBen, 101));
  ASSERT_TRUE(posted.ok());

  const HttpAnswer answer = sync();
  EXPECT_EQ(answer.status, 502);
  EXPECT_NE(answer.body.find("invalid_response"), std::string::npos) << answer.body;
  // The profile stays: the troubled room keeps what it had, the other room
  // has its new message.
  EXPECT_EQ(cached_json("/v1/dm/" + kAnnBen + "/messages?limit=20").at("items"),
            cached_page.at("items"));
  const Json talk = cached_json("/v1/topics/" + kTalk + "/messages?limit=20");
  EXPECT_EQ(talk.at("items").back().at("message_id"), posted->at("message_id"));
  EXPECT_EQ(cached_json("/v1/topics?limit=100").at("items").size(), 3u);
}

TEST_F(SyncPassTest, ARefusalIsItsStatusWhateverBecomesOfItsBody) {
  const struct {
    std::string token;
    int status;
    std::string code;
  } rows[] = {
      // The body of a refusal is never read, so its loss changes nothing.
      {human_token("unknown_token_0123456789"), 401, "unauthorized"},
      // The body of an answer is the answer: losing it is a broken reply.
      {kAnnToken, 502, "invalid_response"},
  };
  for (const auto& row : rows) {
    // Sticky: the background sync of the saved session asks too.
    ASSERT_TRUE(fake_
                    .set_fault({{"path", "/v1/agent/status"},
                                {"action", "truncated"},
                                {"size", 64},
                                {"sticky", true}})
                    .ok());
    const HttpAnswer answer = sync(row.token);
    EXPECT_EQ(answer.status, row.status) << answer.body;
    EXPECT_NE(answer.body.find(row.code), std::string::npos) << answer.body;
    ASSERT_TRUE(fake_.clear_faults().ok());
  }
}

// The background sync follows the saved session on its own and keeps a
// realtime session for it; a push makes the profile due at once, so a new
// message reaches the cache long before the 12-second cycle would.
TEST_F(SyncPassTest, ARealtimePushBringsANewMessageIntoTheCacheAtOnce) {
  using Clock = std::chrono::steady_clock;
  const std::string room = "/v1/dm/" + kAnnBen + "/messages?limit=20";
  // Wait for the first background pass and for the realtime session. Nothing
  // is pushed meanwhile: every push sets off one more refresh.
  const auto connected = [&] {
    auto state = fake_.realtime_state();
    if (!state.ok()) return false;
    for (const Json& session : state->at("sessions")) {
      if (session.at("principal") == kAnn && session.at("connected") == true) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually([&] { return cached(room).status == 200 && connected(); },
                         std::chrono::seconds(20), std::chrono::milliseconds(100)))
      << daemon_->stderr_so_far();

  auto posted = fake_.post_message(message(kAnnBen, kBen, 77));
  ASSERT_TRUE(posted.ok());
  ASSERT_TRUE(fake_.clear_log().ok());
  const auto pushed_at = Clock::now();
  ASSERT_TRUE(fake_.realtime_publish(Json{{"type", "message.created"}}, kAnn).ok());
  // Both must be seen: the message in the cache, and a pass begun after the
  // push. A refresh still under way from the start can bring the message
  // first, before the pass the push set off has asked for anything.
  bool arrived = false;
  bool pass_began = false;
  eventually(
      [&] {
        const HttpAnswer page = cached(room);
        if (page.status == 200) {
          const Json items = Json::parse(page.body).at("items");
          arrived = !items.empty() && items.back().at("message_id") == posted->at("message_id");
        }
        pass_began = !requested("/v1/agent/status").empty();
        return arrived && pass_began;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50));
  ASSERT_TRUE(arrived);
  EXPECT_TRUE(pass_began);
  // Without the push the message would wait for the profile's next cycle,
  // 12 s after the refresh that its realtime connection set off just before
  // the push. A pass takes well under a second; the bound leaves a loaded
  // machine most of the cycle and still falls seconds short of it.
  EXPECT_LT(Clock::now() - pushed_at, daemon::kSyncCyclePeriod * 2 / 3);
}

// A session file that cannot be read in one cycle is no sign-out; a removed
// one is.
TEST_F(SyncPassTest, AnUnreadableSessionFileKeepsTheProfileAndARemovedOneForgetsIt) {
  sync_report();
  const std::string topics = "/v1/topics?limit=100";
  ASSERT_EQ(cached(topics).status, 200);
  const fs::path file = config_ / ("session-" + ipc::sha256_hex(fake_.origin()) + ".json");
  // A wake makes the loop run a cycle at once; the cycle is over once
  // `done` holds.
  auto cycle = [&](const std::function<bool()>& done) {
    ASSERT_TRUE(fake_.clear_log().ok());
    HttpCall wake = local_call("POST", "/local/v1/wake", kAnnToken);
    ASSERT_EQ(daemon_->call(wake).value_or(HttpAnswer{}).status, 204);
    ASSERT_TRUE(eventually(done, std::chrono::seconds(10), std::chrono::milliseconds(20)));
  };
  // A profile kept live and woken is refreshed: its pass asks for the
  // identity first, after the cycle has read the session file.
  auto refreshed = [&] { return !requested("/v1/agent/status").empty(); };
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "{\"token\":", 9), 9);
    ::close(fd);
  }
  cycle(refreshed);
  EXPECT_EQ(cached(topics).status, 200);

  ASSERT_TRUE(fs::remove(file));
  cycle([&] { return cached(topics).status == 401; });
  EXPECT_EQ(cached(topics).status, 401);
}

// A live profile whose remote service refuses every connection has its
// refresh and its realtime session end together; the loop must then wait for
// its next reason to run, not spin on the two notices.
TEST_F(SyncPassTest, ProfilesWhoseRemoteRefusesLeaveTheDaemonIdle) {
  auto cpu_ticks = [pid = daemon_->pid()] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
    return std::stoll(values.at(11)) + std::stoll(values.at(12));  // utime + stime
  };
  RefusingPort refusing;
  for (const std::string& token :
       {human_token("refused_a_0123456789"), agent_token("refused_b_0123456789")}) {
    HttpCall call = local_call("GET", "/v1/topics", token);
    call.headers[0].second = refusing.origin();
    call.headers.emplace_back("x-brackwen-local-read", "snapshot");
    ASSERT_TRUE(daemon_->call(call).has_value());
  }
  // The Daemon's start and the two refusals cost some time first, seconds
  // in a slow build such as the thread checker's. A spinning loop never
  // comes to rest, so the measure begins after the first quiet second.
  const auto rest_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool rested = false;
  for (long long last = cpu_ticks(); !rested && std::chrono::steady_clock::now() < rest_by;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long long now = cpu_ticks();
    rested = now - last < 20;
    last = now;
  }
  ASSERT_TRUE(rested);
  const long long before = cpu_ticks();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  // A spinning loop burns its share of a core: on a two-core machine loaded
  // with other tests still a tenth or more, over 50 ticks in these 5
  // seconds. Waiting for its next reason to run, the Daemon spends a few.
  EXPECT_LT(cpu_ticks() - before, 50);
}

}  // namespace sync_pass_test
}  // namespace brackwen::testing
