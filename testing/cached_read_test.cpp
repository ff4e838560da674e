// Cached reads as a client meets them over the Daemon's socket: a cache
// seeded through the sync's own write operations while no Daemon runs, then
// read through the local API with "x-brackwen-local-read: snapshot" (and GET
// /local/v1/unread): every page kind with its cursor, page sizes, the order of
// the refusals, what an Agent may read and the checks in front of the store.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "build_config.h"
#include "runtime/projection/cache_faults.h"
#include "runtime/projection/catalog_kinds.h"
#include "runtime/projection/cursor.h"
#include "testing/cache_seed.h"
#include "testing/daemon_process.h"
#include "testing/fake_remote/fake_remote_client.h"

namespace brackwen::testing {
namespace cached_read_test {

namespace fs = std::filesystem;
using nlohmann::json;
using SyncActor = records::Actor;
using brackwen::json::Json;

const std::string kHumanToken = std::string(build::kHumanTokenPrefix) + "cachedReadHuman";
// A Human whose cached status document names no actor.
const std::string kBareToken = std::string(build::kHumanTokenPrefix) + "cachedReadBare";
// A Human whose Topics and conversations lists are cached and empty.
const std::string kQuietToken = std::string(build::kHumanTokenPrefix) + "cachedReadQuiet";
// A Human whose cache holds nothing at all.
const std::string kStrangerToken = std::string(build::kHumanTokenPrefix) + "cachedReadStranger";
// An Agent bound to the room Topic with every scope a bound Agent may hold.
const std::string kAgentToken = std::string(build::kAgentTokenPrefix) + "cachedReadAgent";
// Agents whose cached status has an actor id that is a number, or no actor.
const std::string kNumberAgentToken = std::string(build::kAgentTokenPrefix) + "cachedReadNumber";
const std::string kNoActorAgentToken = std::string(build::kAgentTokenPrefix) + "cachedReadNoActor";

const std::string kUser = hex_id("usr_", 1);
const std::string kOtherUser = hex_id("usr_", 2);
const std::string kAgent = hex_id("agtc_", 0xa1);
const std::string kNumberAgent = hex_id("agtc_", 0xa2);
const std::string kNoActorAgent = hex_id("agtc_", 0xa3);
// The Topic with a long history, and its conversation.
const std::string kRoom = hex_id("topic_", 1);
const std::string kRoomConversation = hex_id("conv_", 0x101);
// The Topic its viewer no longer takes part in.
const std::string kLeftTopic = hex_id("topic_", 9);
// The conversation cleared through sequence 7.
const std::string kClearedConversation = hex_id("conv_", 2);
constexpr int kRoomMessages = 120;
constexpr int kTopicCount = 8;  // visible ones; kLeftTopic comes on top

std::string topic_id(int n) { return hex_id("topic_", static_cast<std::uint64_t>(n)); }
std::string grant_id(int n) { return hex_id("agtc_", static_cast<std::uint64_t>(n)); }

std::string at(int minute) { return "2026-01-02T03:" + fmt::format("{:02}", minute) + ":00Z"; }

// Topic n, updated at minute n except that 4 and 5, and 7 and 8, share theirs.
Json topic(int n, Json unread = 0) {
  const int minute = n == 5 ? 4 : n == 8 ? 7 : n;
  return Json{{"id", topic_id(n)},
              {"conversation_id", hex_id("conv_", 0x100 + static_cast<std::uint64_t>(n))},
              {"participant", n != 9},
              {"participation_state", "active"},
              {"title", "Topic " + std::to_string(n)},
              {"unread_count", std::move(unread)},
              {"updated_at", at(minute)}};
}

Json conversation(int n, int unread, int cleared = 0) {
  return Json{{"id", hex_id("conv_", static_cast<std::uint64_t>(n))},
              {"cleared_through_sequence", cleared},
              {"unread_count", unread},
              {"updated_at", at(20 + n)}};
}

Json status_of(const std::string& type, Json id) {
  return Json{{"actor", Json{{"id", std::move(id)}, {"type", type}}}};
}

projection::HistoryTarget room_target(const std::string& kind, const std::string& id,
                                      const std::string& conversation) {
  projection::HistoryTarget target;
  target.kind = *projection::kind_from_name(kind);
  target.metadata.id = id;
  target.metadata.conversation_id = conversation;
  return target;
}

// Messages `first` to `last` of a conversation, each with text "m<sequence>".
projection::HistoryState history(const std::string& room, const std::string& conversation,
                                 int first, int last, std::int64_t revision = 0) {
  projection::HistoryState state;
  for (int sequence = first; sequence <= last; ++sequence) {
    state.messages.push_back(
        history_message(conversation, sequence, "m" + std::to_string(sequence)));
  }
  state.sync_cursor = projection::encode_cursor(room, last);
  state.revision = revision;
  return state;
}

template <class T>
::testing::AssertionResult seeded(const Result<T>& result) {
  if (result.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << result.error().message;
}

class CachedReadTest : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  // Opens the cache of the Daemon, which is not running, lets `fill` write
  // to it, and closes it as a clean stop does. The pass contexts that `fill`
  // makes share the store, so they are gone before it is closed.
  template <class Fill>
  void seed(Fill&& fill) {
    auto opened = CacheSeed::open(state_);
    ASSERT_TRUE(seeded(opened));
    ASSERT_NO_FATAL_FAILURE(fill(*opened));
    ASSERT_TRUE(seeded(opened->close()));
  }

  // Every profile of the tests, under `origin_`.
  void seed_world() {
    seed([this](CacheSeed& cache) { seed_profiles(cache); });
  }

  void seed_profiles(CacheSeed& cache) {
    auto human =
        cache.profile(principal(kHumanToken), {"human", kUser, {}, {}}, status_of("human", kUser));
    ASSERT_TRUE(seeded(human));
    std::vector<std::pair<std::string, Json>> topics;
    // Unread counts: 2 counted, one stored as text and one negative ignored.
    topics.emplace_back(topic_id(1), topic(1, 2));
    topics.emplace_back(topic_id(2), topic(2, "3"));
    topics.emplace_back(topic_id(3), topic(3, -1));
    for (int n = 4; n <= kTopicCount + 1; ++n) topics.emplace_back(topic_id(n), topic(n));
    ASSERT_TRUE(seeded(cache.catalog(*human, "topics", topics)));
    ASSERT_TRUE(seeded(cache.catalog(*human, "conversations",
                                     {{hex_id("conv_", 1), conversation(1, 4)},
                                      {kClearedConversation, conversation(2, 0, 7)},
                                      {hex_id("conv_", 3), conversation(3, 1)}})));
    ASSERT_TRUE(seeded(cache.catalog(*human, "friends",
                                     {{kOtherUser, Json{{"id", kOtherUser}, {"name", "Bo"}}},
                                      {hex_id("usr_", 3), Json{{"id", hex_id("usr_", 3)}}}})));
    ASSERT_TRUE(seeded(cache.catalog(
        *human, "grants",
        {{grant_id(1), Json{{"id", grant_id(1)}, {"hidden", true}, {"revoked_at", nullptr}}},
         {grant_id(2), Json{{"id", grant_id(2)}, {"revoked_at", "2026-01-03T00:00:00Z"}}},
         {grant_id(3), Json{{"id", grant_id(3)}, {"revoked_at", nullptr}}},
         {grant_id(4), Json{{"id", grant_id(4)}}},
         {grant_id(5), Json{{"id", grant_id(5)}, {"revoked_at", nullptr}}}})));
    ASSERT_TRUE(seeded(cache.history(*human, room_target("topics", kRoom, kRoomConversation),
                                     history(kRoom, kRoomConversation, 1, kRoomMessages))));
    ASSERT_TRUE(
        seeded(cache.history(*human, room_target("conversations", kClearedConversation, ""),
                             history(kClearedConversation, kClearedConversation, 8, 12, 7))));
    // The Daemon's own marks on the owner's Agent connections.
    ASSERT_TRUE(seeded(cache.sql(fmt::format(
        "CREATE TABLE roster_hidden(api_base TEXT NOT NULL, owner_id TEXT NOT NULL, "
        "connection_id TEXT NOT NULL, PRIMARY KEY(api_base, owner_id, connection_id)) STRICT;"
        "CREATE TABLE roster_revocations(api_base TEXT NOT NULL, connection_id TEXT NOT NULL, "
        "revoked_at TEXT NOT NULL, PRIMARY KEY(api_base, connection_id)) STRICT;"
        "INSERT INTO roster_hidden VALUES ('{0}','{1}','{2}'),('{0}','{1}','{3}');"
        "INSERT INTO roster_revocations VALUES ('{0}','{3}','2026-01-04T00:00:00Z');"
        "INSERT INTO roster_tombstones(api_base,owner_id,connection_id,revoked_at,detached) "
        "VALUES ('{0}','{1}','{4}','2026-01-05T00:00:00Z',1),"
        "('{0}','{1}','{5}','2026-01-06T00:00:00Z',0);",
        origin(), kUser, grant_id(2), grant_id(3), grant_id(4), grant_id(5)))));

    auto bare = cache.profile(principal(kBareToken), {"human", kOtherUser, {}, {}},
                              Json{{"note", "no actor"}});
    ASSERT_TRUE(seeded(bare));
    ASSERT_TRUE(seeded(cache.catalog(*bare, "topics", {{topic_id(2), topic(2, 5)}})));
    ASSERT_TRUE(seeded(cache.catalog(*bare, "grants", {})));

    auto quiet = cache.profile(principal(kQuietToken), {"human", hex_id("usr_", 3), {}, {}},
                               status_of("human", hex_id("usr_", 3)));
    ASSERT_TRUE(seeded(quiet));
    ASSERT_TRUE(seeded(cache.catalog(*quiet, "topics", {})));
    ASSERT_TRUE(seeded(cache.catalog(*quiet, "conversations", {})));
    ASSERT_TRUE(seeded(cache.preparations(*quiet, Json{{"items", Json::array()}})));

    const std::vector<std::string> bound_scopes = {"conversation.read", "event.ack", "event.read",
                                                   "message.send", "topic.read"};
    auto agent = cache.profile(principal(kAgentToken), {"agent", kAgent, kRoom, bound_scopes},
                               status_of("agent", kAgent));
    ASSERT_TRUE(seeded(agent));
    ASSERT_TRUE(seeded(cache.catalog(*agent, "topics", {{kRoom, topic(1)}})));
    ASSERT_TRUE(
        seeded(cache.catalog(*agent, "conversations", {{hex_id("conv_", 1), conversation(1, 0)}})));
    ASSERT_TRUE(seeded(cache.history(*agent, room_target("topics", kRoom, kRoomConversation),
                                     history(kRoom, kRoomConversation, 1, 3))));

    for (const auto& [token, id, status] :
         {std::tuple{kNumberAgentToken, kNumberAgent, status_of("agent", 12)},
          std::tuple{kNoActorAgentToken, kNoActorAgent, Json{{"agent", kNoActorAgent}}}}) {
      auto other = cache.profile(
          principal(token), {"agent", id, {}, std::vector<std::string>{"topic.search"}}, status);
      ASSERT_TRUE(seeded(other));
      ASSERT_TRUE(seeded(cache.catalog(*other, "topics", {{topic_id(2), topic(2)}})));
    }
  }

  void start() {
    daemon_ = std::make_unique<DaemonProcess>(state_);
    ASSERT_TRUE(daemon_->started()) << daemon_->stderr_so_far();
  }
  // A copy of the Daemon with no worker beside it: no Agents pass can
  // detach a seeded tombstone while the test reads it.
  void start_without_worker() {
    const auto program = lone_.path() / "brackwen-runtime";
    std::filesystem::copy_file(runtime_program(), program);
    daemon_ = std::make_unique<DaemonProcess>(
        state_, std::vector<std::pair<std::string, std::string>>{}, program);
    ASSERT_TRUE(daemon_->started()) << daemon_->stderr_so_far();
  }
  void stop() {
    if (!daemon_) return;
    auto stopped = daemon_->stop(SIGTERM);
    daemon_.reset();
    EXPECT_EQ(stopped.exit_code, 0) << "signal " << stopped.signal << ": " << stopped.err;
  }

  auth::Principal principal(const std::string& token) const {
    return cache_principal(origin(), token);
  }
  const std::string& origin() const { return origin_; }

  // A cached read of `target` with the token's credential ("/local/v1/unread"
  // goes without the snapshot header, which it does not need).
  HttpAnswer read(const std::string& token, const std::string& target) const {
    HttpCall call;
    call.target = target;
    call.headers = {{"x-brackwen-api-base", origin()}, {"authorization", "Bearer " + token}};
    if (target.starts_with("/v1/")) call.headers.emplace_back("x-brackwen-local-read", "snapshot");
    auto answer = daemon_->call(call);
    EXPECT_TRUE(answer) << "no answer to " << target;
    return answer.value_or(HttpAnswer{});
  }

  // The body of a 200 answer for the principal's kind.
  json page(const std::string& token, const std::string& target) const {
    const HttpAnswer answer = read(token, target);
    EXPECT_EQ(answer.status, 200) << target << ": " << answer.body;
    EXPECT_EQ(answer.header("content-type"), "application/json");
    EXPECT_EQ(answer.header("cache-control"), "no-store");
    EXPECT_EQ(answer.header("x-brackwen-actor"),
              token.starts_with(build::kAgentTokenPrefix) ? "agent" : "human");
    EXPECT_FALSE(answer.header("x-brackwen-error-code"));
    return json::parse(answer.body, nullptr, false);
  }

  static void expect_error(const HttpAnswer& answer, int status, const std::string& code) {
    EXPECT_EQ(answer.status, status) << answer.body;
    EXPECT_EQ(answer.header("x-brackwen-error-code"), code);
    EXPECT_EQ(answer.header("x-brackwen-actor"), "anonymous");
    const json body = json::parse(answer.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << answer.body;
    EXPECT_EQ(body["error"]["code"], code) << answer.body;
  }

  // The member of every item, in page order.
  static std::vector<json> members(const json& page, const char* name) {
    std::vector<json> values;
    for (const json& item : page.at("items")) values.push_back(item.at(name));
    return values;
  }

  TempDir root_;
  RefusingPort refusing_;
  std::string origin_ = refusing_.origin();
  fs::path state_ = root_.path() / "runtime";
  TempDir lone_;
  std::unique_ptr<DaemonProcess> daemon_;
};

// ---- List pages --------------------------------------------------------------

TEST_F(CachedReadTest, ListPagesFollowTheirCursorWithoutGapsOrRepeats) {
  ASSERT_NO_FATAL_FAILURE(seed_world());
  ASSERT_NO_FATAL_FAILURE(start());

  // Newest first; equal times (4 and 5, 7 and 8) by larger id first; the
  // Topic its viewer left is not listed.
  const std::vector<json> expected = {topic_id(8), topic_id(7), topic_id(6), topic_id(5),
                                      topic_id(4), topic_id(3), topic_id(2), topic_id(1)};
  std::vector<json> seen;
  std::string target = "/v1/topics?limit=3";
  for (int pages = 0; pages < 5; ++pages) {
    const json answer = page(kHumanToken, target);
    const auto ids = members(answer, "id");
    seen.insert(seen.end(), ids.begin(), ids.end());
    if (!answer.at("has_more").get<bool>()) {
      EXPECT_FALSE(answer.contains("next_cursor"));
      break;
    }
    EXPECT_EQ(ids.size(), 3u);
    target = "/v1/topics?limit=3&cursor=" + answer.at("next_cursor").get<std::string>();
  }
  EXPECT_EQ(seen, expected);

  // The bodies are the items as the sync stored them.
  const json first = page(kHumanToken, "/v1/topics?limit=1");
  EXPECT_EQ(first.at("items").at(0), json::parse(topic(8).dump()));

  // A list exactly as long as the page has no more.
  const json friends = page(kHumanToken, "/v1/friends?limit=2");
  EXPECT_EQ(members(friends, "id"), (std::vector<json>{hex_id("usr_", 3), kOtherUser}));
  EXPECT_EQ(friends.at("has_more"), false);
  EXPECT_FALSE(friends.contains("next_cursor"));
  EXPECT_EQ(members(page(kHumanToken, "/v1/dm"), "id"),
            (std::vector<json>{hex_id("conv_", 3), kClearedConversation, hex_id("conv_", 1)}));

  // A Topics cursor is no cursor of conversations.
  const std::string topics_cursor = first.at("next_cursor");
  expect_error(read(kHumanToken, "/v1/dm?cursor=" + topics_cursor), 400, "invalid_cursor");
}

TEST_F(CachedReadTest, PageSizesAreClampedAndReadFromTheFirstLimit) {
  ASSERT_NO_FATAL_FAILURE(seed_world());
  ASSERT_NO_FATAL_FAILURE(start());
  const struct {
    const char* query;
    std::size_t items;
  } cases[] = {
      {"", 50},
      {"?limit=0", 1},
      {"?limit=-5", 1},
      {"?limit=7", 7},
      {"?limit=1000", 100},
      {"?limit=abc", 50},
      {"?limit=", 50},
      {"?limit=%2B7", 7},
      // "+" is a blank in a query, and " 7" is not a number.
      {"?limit=+7", 50},
      {"?limit=3&limit=9", 3},
      {"?limit=99999999999999999999", 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const json answer = page(kHumanToken, "/v1/topics/" + kRoom + "/messages" + c.query);
    EXPECT_EQ(answer.at("items").size(), c.items);
  }
}

// ---- Changes pages -------------------------------------------------------------

TEST_F(CachedReadTest, ChangesFollowRevisionsAcrossRestartsUntilTheProfileIsMadeAnew) {
  ASSERT_NO_FATAL_FAILURE(seed_world());
  ASSERT_NO_FATAL_FAILURE(start());

  // A client starts at the head and is told only of later changes.
  const json head = page(kHumanToken, "/v1/mobile/changes?kind=topics");
  EXPECT_EQ(head.at("items"), json::array());
  EXPECT_EQ(head.at("has_more"), false);
  const std::string start_cursor = head.at("cursor");
  const json nothing_new =
      page(kHumanToken, "/v1/mobile/changes?kind=topics&cursor=" + start_cursor);
  EXPECT_EQ(nothing_new.at("items"), json::array());
  EXPECT_EQ(nothing_new.at("cursor"), start_cursor);
  // A cursor of the Topics changes means nothing for friends, nor a list
  // cursor for changes.
  expect_error(read(kHumanToken, "/v1/mobile/changes?kind=friends&cursor=" + start_cursor), 410,
               "mobile_sync_expired");
  const std::string list_cursor = page(kHumanToken, "/v1/topics?limit=1").at("next_cursor");
  expect_error(read(kHumanToken, "/v1/mobile/changes?kind=topics&cursor=" + list_cursor), 410,
               "mobile_sync_expired");
  stop();

  // Five changes while the Daemon is away: two new Topics, an update, a
  // removal and one more new Topic.
  ASSERT_NO_FATAL_FAILURE(seed([this](CacheSeed& cache) {
    auto pass =
        cache.profile(principal(kHumanToken), {"human", kUser, {}, {}}, status_of("human", kUser));
    ASSERT_TRUE(seeded(pass));
    ASSERT_TRUE(seeded(cache.catalog(*pass, "topics",
                                     {{topic_id(10), topic(10)},
                                      {topic_id(11), topic(11)},
                                      {topic_id(2), topic(2, 6)},
                                      {topic_id(3), nullptr},
                                      {topic_id(12), topic(12)}},
                                     "c2")));
  }));
  ASSERT_NO_FATAL_FAILURE(start());

  std::vector<json> ids;
  std::vector<json> values;
  std::string cursor = start_cursor;
  std::string head_cursor;
  for (int pages = 0; pages < 5; ++pages) {
    const json answer =
        page(kHumanToken, "/v1/mobile/changes?kind=topics&limit=2&cursor=" + cursor);
    for (const json& item : answer.at("items")) {
      ids.push_back(item.at("id"));
      values.push_back(item.at("value"));
    }
    cursor = answer.at("cursor");
    if (!answer.at("has_more").get<bool>()) {
      head_cursor = cursor;
      break;
    }
    EXPECT_EQ(answer.at("items").size(), 2u);
  }
  EXPECT_EQ(
      ids, (std::vector<json>{topic_id(10), topic_id(11), topic_id(2), topic_id(3), topic_id(12)}));
  ASSERT_EQ(values.size(), 5u);
  EXPECT_EQ(values[2].at("unread_count"), 6);
  EXPECT_TRUE(values[3].is_null());  // the removal
  EXPECT_EQ(page(kHumanToken, "/v1/mobile/changes?kind=topics&cursor=" + head_cursor).at("items"),
            json::array());
  // The removed Topic is gone from the list.
  const auto listed = members(page(kHumanToken, "/v1/topics"), "id");
  EXPECT_EQ(std::count(listed.begin(), listed.end(), json(topic_id(3))), 0);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), json(topic_id(12))), 1);
  stop();

  // The profile's row is made anew for another actor: every cursor of the
  // old row has expired, even one for a revision that exists again.
  ASSERT_NO_FATAL_FAILURE(seed([this](CacheSeed& cache) {
    auto pass = cache.profile(principal(kHumanToken), {"human", kOtherUser, {}, {}},
                              status_of("human", kOtherUser));
    ASSERT_TRUE(seeded(pass));
    std::vector<std::pair<std::string, Json>> topics;
    for (int n = 1; n <= 12; ++n) topics.emplace_back(topic_id(n), topic(n));
    ASSERT_TRUE(seeded(cache.catalog(*pass, "topics", topics)));
  }));
  ASSERT_NO_FATAL_FAILURE(start());
  expect_error(read(kHumanToken, "/v1/mobile/changes?kind=topics&cursor=" + head_cursor), 410,
               "mobile_sync_expired");
  expect_error(read(kHumanToken, "/v1/mobile/changes?kind=topics&cursor=" + start_cursor), 410,
               "mobile_sync_expired");
  EXPECT_NE(page(kHumanToken, "/v1/mobile/changes?kind=topics").at("cursor"), head_cursor);
}

// ---- Message pages -------------------------------------------------------------

TEST_F(CachedReadTest, MessagePagesWalkBackAndForthWithoutGapsOrRepeats) {
  ASSERT_NO_FATAL_FAILURE(seed_world());
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string messages = "/v1/topics/" + kRoom + "/messages";
  const json stored_cursor = projection::encode_cursor(kRoom, kRoomMessages);

  // Backwards from the latest page, each page in ascending order.
  std::vector<json> backwards;
  std::string target = messages;
  std::string oldest_sync_cursor;
  for (int pages = 0; pages < 5; ++pages) {
    const json answer = page(kHumanToken, target);
    const auto sequences = members(answer, "sequence");
    backwards.insert(backwards.begin(), sequences.begin(), sequences.end());
    EXPECT_EQ(answer.at("has_more"), false);
    EXPECT_FALSE(answer.contains("message_deletion_revision"));
    if (pages == 0) {
      EXPECT_EQ(sequences.size(), 50u);
      EXPECT_EQ(answer.at("sync_cursor"), stored_cursor);  // the room's own newest cursor
      EXPECT_EQ(answer.at("items").at(0), json({{"conversation_id", kRoomConversation},
                                                {"message_id", hex_id("msg_", 71)},
                                                {"sequence", 71},
                                                {"text", "m71"}}));
    }
    if (!answer.at("has_previous").get<bool>()) {
      EXPECT_FALSE(answer.contains("previous_cursor"));
      oldest_sync_cursor = answer.at("sync_cursor");
      break;
    }
    target = messages + "?before=" + answer.at("previous_cursor").get<std::string>();
  }
  std::vector<json> all;
  for (int sequence = 1; sequence <= kRoomMessages; ++sequence) all.push_back(sequence);
  EXPECT_EQ(backwards, all);

  // Forwards from the oldest page's position to the newest message.
  std::vector<json> forwards;
  target = messages + "?cursor=" + oldest_sync_cursor;
  for (int pages = 0; pages < 5; ++pages) {
    const json answer = page(kHumanToken, target);
    const auto sequences = members(answer, "sequence");
    forwards.insert(forwards.end(), sequences.begin(), sequences.end());
    EXPECT_FALSE(answer.contains("previous_cursor"));
    if (!answer.at("has_more").get<bool>()) {
      EXPECT_FALSE(answer.contains("next_cursor"));
      EXPECT_EQ(answer.at("sync_cursor"), stored_cursor);
      break;
    }
    EXPECT_EQ(answer.at("next_cursor"), answer.at("sync_cursor"));
    target = messages + "?cursor=" + answer.at("next_cursor").get<std::string>();
  }
  EXPECT_EQ(forwards, std::vector<json>(all.begin() + 20, all.end()));

  // A cursor at 0 starts at the first message; a cleared conversation shows
  // nothing at or below its cleared-through sequence and says so.
  EXPECT_EQ(page(kHumanToken, messages + "?limit=2&cursor=" + projection::encode_cursor(kRoom, 0))
                .at("items")
                .at(0)
                .at("sequence"),
            1);
  const json cleared = page(kHumanToken, "/v1/dm/" + kClearedConversation + "/messages");
  EXPECT_EQ(members(cleared, "sequence"), (std::vector<json>{8, 9, 10, 11, 12}));
  EXPECT_EQ(cleared.at("cleared_through_sequence"), 7);

  // The room's own item.
  EXPECT_EQ(page(kHumanToken, "/v1/topics/" + kRoom), json::parse(topic(1, 2).dump()));
}

// ---- Unread ----------------------------------------------------------------------

TEST_F(CachedReadTest, UnreadCountsThePositiveIntegerCountsOfRooms) {
  ASSERT_NO_FATAL_FAILURE(seed_world());
  ASSERT_NO_FATAL_FAILURE(start());
  // 2 (Topic 1) + 4 + 1 (conversations); a count stored as text or below 0
  // does not count.
  EXPECT_EQ(page(kHumanToken, "/local/v1/unread"), json({{"unread", true}, {"unread_count", 7}}));
  EXPECT_EQ(page(kQuietToken, "/local/v1/unread"), json({{"unread", false}, {"unread_count", 0}}));
  // Conversations never listed.
  expect_error(read(kBareToken, "/local/v1/unread"), 404, "cache_miss");
  expect_error(read(kStrangerToken, "/local/v1/unread"), 404, "cache_miss");
  expect_error(read(kAgentToken, "/local/v1/unread"), 403, "insufficient_scope");
}

// ---- Refusals ----------------------------------------------------------------------

TEST_F(CachedReadTest, RefusalsComeInTheOrderOfTheirChecks) {
  ASSERT_NO_FATAL_FAILURE(seed_world());
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string room = "/v1/topics/" + kRoom;
  const std::string zero = projection::encode_cursor(kRoom, 0);
  const std::string one = projection::encode_cursor(kRoom, 1);
  const struct {
    const std::string& token;
    std::string target;
    int status;
    std::string code;
  } cases[] = {
      // The profile before the route: a principal with no cached profile.
      {.token = kStrangerToken, .target = "/v1/topics", .status = 404, .code = "cache_miss"},
      {.token = kStrangerToken,
       .target = "/v1/mobile/changes?kind=grants",
       .status = 404,
       .code = "cache_miss"},
      {.token = kStrangerToken, .target = "/v1/me", .status = 404, .code = "cache_miss"},
      // Paths the cache does not answer.
      {.token = kHumanToken, .target = "/v1/unknown", .status = 404, .code = "cache_miss"},
      {.token = kHumanToken, .target = "/v1/topics/not-an-id", .status = 404, .code = "cache_miss"},
      {.token = kHumanToken,
       .target = "/v1/topics/" + kRoomConversation,
       .status = 404,
       .code = "cache_miss"},
      {.token = kHumanToken, .target = "/v1/dm/" + kRoom, .status = 404, .code = "cache_miss"},
      {.token = kHumanToken, .target = room + "/messages/x", .status = 404, .code = "cache_miss"},
      {.token = kHumanToken,
       .target = "/v1/conversations/reply-preparations",
       .status = 404,
       .code = "cache_miss"},
      // The room before its query: an uncached room, then a room its viewer
      // left, whatever the cursors say.
      {.token = kHumanToken,
       .target = "/v1/topics/" + topic_id(40) + "/messages?cursor=" + one + "&before=" + one,
       .status = 404,
       .code = "cache_miss"},
      {.token = kHumanToken,
       .target = "/v1/topics/" + kLeftTopic,
       .status = 403,
       .code = "insufficient_scope"},
      {.token = kHumanToken,
       .target = "/v1/topics/" + kLeftTopic + "/messages?cursor=x&before=y",
       .status = 403,
       .code = "insufficient_scope"},
      // Filters, then cursors.
      {.token = kHumanToken,
       .target = room + "/messages?kind=x&cursor=x&before=y",
       .status = 403,
       .code = "insufficient_scope"},
      {.token = kHumanToken,
       .target = room + "/messages?cursor=" + one + "&before=" + one,
       .status = 400,
       .code = "invalid_cursor"},
      {.token = kHumanToken,
       .target = room + "/messages?before=" + zero,
       .status = 400,
       .code = "invalid_cursor"},
      {.token = kHumanToken,
       .target = room + "/messages?before=" + projection::encode_cursor(kLeftTopic, 5),
       .status = 400,
       .code = "invalid_cursor"},
      {.token = kHumanToken,
       .target = "/v1/topics?cursor=garbage",
       .status = 400,
       .code = "invalid_cursor"},
      {.token = kHumanToken,
       .target = "/v1/topics?cursor=" + projection::encode_cursor("catalog:topics", 5, "x"),
       .status = 400,
       .code = "invalid_cursor"},
      {.token = kHumanToken,
       .target = "/v1/mobile/changes",
       .status = 403,
       .code = "insufficient_scope"},
      {.token = kHumanToken,
       .target = "/v1/mobile/changes?kind=grants",
       .status = 403,
       .code = "insufficient_scope"},
      {.token = kHumanToken,
       .target = "/v1/mobile/changes?kind=Topics",
       .status = 403,
       .code = "insufficient_scope"},
      {.token = kHumanToken,
       .target = "/v1/mobile/changes?kind=topics&topic=x&cursor=garbage",
       .status = 403,
       .code = "insufficient_scope"},
      {.token = kHumanToken,
       .target = "/v1/mobile/changes?kind=topics&cursor=garbage",
       .status = 410,
       .code = "mobile_sync_expired"},
      // Never fetched.
      {.token = kBareToken, .target = "/v1/dm", .status = 404, .code = "cache_miss"},
      {.token = kBareToken,
       .target = "/v1/mobile/changes?kind=friends",
       .status = 404,
       .code = "cache_miss"},
      // An Agent's route refusal comes before its query.
      {.token = kAgentToken,
       .target = "/v1/me?limit=abc&cursor=garbage",
       .status = 403,
       .code = "insufficient_scope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    expect_error(read(c.token, c.target), c.status, c.code);
  }

  // What the same routes answer when nothing is wrong.
  EXPECT_EQ(page(kHumanToken, "/v1/me"), json::parse(status_of("human", kUser).dump()));
  EXPECT_EQ(page(kQuietToken, "/v1/conversations/reply-preparations"),
            json({{"items", json::array()}}));
  EXPECT_EQ(page(kHumanToken, room + "/messages?kind=&limit=1").at("items").size(), 1u);
  EXPECT_EQ(page(kHumanToken, "/v1/mobile/changes?kind=friends").at("items"), json::array());
  // A failed read leaves nothing open behind it.
  EXPECT_EQ(page(kHumanToken, "/v1/topics?limit=1").at("items").size(), 1u);
}

// ---- Agents and the checks in front of the store ---------------------------------

TEST_F(CachedReadTest, AnAgentReadsOnlyWhatItsGrantAllows) {
  ASSERT_NO_FATAL_FAILURE(seed_world());
  ASSERT_NO_FATAL_FAILURE(start());
  const struct {
    const std::string& token;
    std::string target;
    int status;  // 200 or the refusal's
    std::string code;
  } cases[] = {
      {.token = kAgentToken, .target = "/v1/agent/status", .status = 200, .code = ""},
      {.token = kAgentToken, .target = "/v1/topics/" + kRoom, .status = 200, .code = ""},
      {.token = kAgentToken,
       .target = "/v1/topics/" + kRoom + "/messages",
       .status = 200,
       .code = ""},
      {.token = kAgentToken, .target = "/v1/dm", .status = 200, .code = ""},
      {.token = kAgentToken, .target = "/v1/me", .status = 403, .code = "insufficient_scope"},
      {.token = kAgentToken,
       .target = "/v1/topics",
       .status = 403,
       .code = "insufficient_scope"},  // bound to one Topic
      {.token = kAgentToken,
       .target = "/v1/topics/" + topic_id(2),
       .status = 403,
       .code = "insufficient_scope"},
      {.token = kAgentToken,
       .target = "/v1/topics/" + topic_id(2) + "/messages",
       .status = 403,
       .code = "insufficient_scope"},
      {.token = kAgentToken, .target = "/v1/friends", .status = 403, .code = "insufficient_scope"},
      {.token = kAgentToken,
       .target = "/v1/mobile/changes?kind=topics",
       .status = 403,
       .code = "insufficient_scope"},
      {.token = kAgentToken,
       .target = "/v1/conversations/reply-preparations",
       .status = 403,
       .code = "insufficient_scope"},
      // Agent connections are listed for Humans only; the store says so
      // before the gate would refuse an Agent as their owner.
      {.token = kAgentToken,
       .target = "/v1/agent/connections",
       .status = 403,
       .code = "insufficient_scope"},
      // An Agent's every read needs a text actor id in its cached status,
      // its status itself included.
      {.token = kNumberAgentToken,
       .target = "/v1/agent/status",
       .status = 401,
       .code = "unauthorized"},
      {.token = kNumberAgentToken, .target = "/v1/topics", .status = 401, .code = "unauthorized"},
      {.token = kNoActorAgentToken,
       .target = "/v1/agent/status",
       .status = 401,
       .code = "unauthorized"},
      {.token = kNoActorAgentToken, .target = "/v1/topics", .status = 401, .code = "unauthorized"},
      // The store's own refusals come first.
      {.token = kNoActorAgentToken,
       .target = "/v1/me",
       .status = 403,
       .code = "insufficient_scope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    if (c.status == 200) {
      EXPECT_TRUE(page(c.token, c.target).is_object());
    } else {
      expect_error(read(c.token, c.target), c.status, c.code);
    }
  }
  EXPECT_EQ(page(kAgentToken, "/v1/agent/status"), json::parse(status_of("agent", kAgent).dump()));
  EXPECT_EQ(members(page(kAgentToken, "/v1/topics/" + kRoom + "/messages"), "sequence"),
            (std::vector<json>{1, 2, 3}));
}

TEST_F(CachedReadTest, AHumanNeedsTheCachedActorOnlyForItsConnections) {
  ASSERT_NO_FATAL_FAILURE(seed_world());
  ASSERT_NO_FATAL_FAILURE(start_without_worker());
  // Without an actor in the cached status a Human still reads its lists and
  // the status as stored, but not its Agent connections.
  EXPECT_EQ(members(page(kBareToken, "/v1/topics"), "id"), std::vector<json>{topic_id(2)});
  EXPECT_EQ(page(kBareToken, "/v1/agent/status"), json({{"note", "no actor"}}));
  expect_error(read(kBareToken, "/v1/agent/connections"), 401, "unauthorized");

  // The connections page carries the Daemon's own marks: a "hidden" of the
  // remote body is dropped, "hidden" is set for hidden connections with a
  // revocation time, a stored revocation or an undetached tombstone gives the
  // time, and a detached connection is not listed.
  const json connections = page(kHumanToken, "/v1/agent/connections");
  EXPECT_EQ(connections, json::parse(R"({"has_more":false,"items":[)"
                                     R"({"id":")" +
                                     grant_id(5) +
                                     R"(","revoked_at":"2026-01-06T00:00:00Z"},)"
                                     R"({"hidden":true,"id":")" +
                                     grant_id(3) +
                                     R"(","revoked_at":"2026-01-04T00:00:00Z"},)"
                                     R"({"hidden":true,"id":")" +
                                     grant_id(2) +
                                     R"(","revoked_at":"2026-01-03T00:00:00Z"},)"
                                     R"({"id":")" +
                                     grant_id(1) + R"(","revoked_at":null}]})"));
}

// ---- A damaged file ------------------------------------------------------------

// Overwrites every page at the root of `table` and of its indexes in the
// cache file of a Daemon that is not running.
void damage_table(const fs::path& file, const std::string& table) {
  auto db = projection::Connection::open(file.string(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db.ok()) << db.error().describe();
  auto read_int = [](const projection::Statement& row) { return row.column_integer(0); };
  auto page_size = projection::query_row(*db, "PRAGMA page_size", {}, read_int);
  auto roots = projection::collect_rows(
      *db, "SELECT rootpage FROM sqlite_schema WHERE tbl_name=? AND rootpage>0", {table}, read_int);
  ASSERT_TRUE(page_size.ok() && roots.ok() && !roots->empty());
  db->close();
  std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
  for (const std::int64_t page : *roots) {
    bytes.seekp((page - 1) * *page_size);
    bytes << std::string(static_cast<std::size_t>(*page_size), '\xa5');
  }
  ASSERT_TRUE(bytes.good());
}

// Every read of the cached lists in a damaged file answers "cache_error";
// the Daemon says once, however many reads failed, which file it is and
// how to have it rebuilt, and stops as cleanly as ever.
TEST_F(CachedReadTest, ADamagedCacheFileIsNamedOnceWhateverFails) {
  ASSERT_NO_FATAL_FAILURE(seed_world());
  ASSERT_NO_FATAL_FAILURE(damage_table(state_ / "local.sqlite3", "catalog"));
  ASSERT_NO_FATAL_FAILURE(start_without_worker());
  for (const char* target : {"/v1/topics", "/v1/topics?limit=1", "/v1/dm", "/v1/topics"}) {
    const HttpAnswer answer = read(kHumanToken, target);
    EXPECT_EQ(answer.status, 500) << target << ": " << answer.body;
    EXPECT_EQ(answer.header("x-brackwen-error-code"), "cache_error") << target;
  }
  auto stopped = daemon_->stop(SIGTERM);
  daemon_.reset();
  EXPECT_EQ(stopped.exit_code, 0);
  EXPECT_EQ(stopped.err, projection::cache_fault_line(projection::DbFault::kDamaged,
                                                      (state_ / "local.sqlite3").string()));
}

// A Daemon whose API origin is the fake remote service, so that a Human can
// revoke an Agent connection through it.
class CachedReadRevocationTest : public CachedReadTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(remote_.started());
    origin_ = remote_.origin();
  }
  fake_remote::FakeRemote remote_;
};

TEST_F(CachedReadRevocationTest, AnAgentWhoseConnectionWasRemovedIsRefusedAlthoughCached) {
  ASSERT_TRUE(remote_
                  .seed(json{{"users", {{{"id", kUser}}}},
                             {"tokens", {{{"token", kHumanToken}, {"principal", kUser}}}},
                             {"grants", {{{"id", kAgent}, {"owner", kUser}}}}})
                  .ok());
  ASSERT_NO_FATAL_FAILURE(seed_world());
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string item = "/v1/topics/" + kRoom;
  EXPECT_TRUE(page(kAgentToken, item).is_object());

  HttpCall revoke;
  revoke.method = "DELETE";
  revoke.target = "/v1/agent/connections/" + kAgent;
  revoke.headers = {{"x-brackwen-api-base", origin()}, {"authorization", "Bearer " + kHumanToken}};
  auto revoked = daemon_->call(revoke);
  ASSERT_TRUE(revoked);
  ASSERT_EQ(revoked->status, 204) << revoked->body;

  for (const std::string target : {"/v1/agent/status", item.c_str(), "/v1/dm"}) {
    SCOPED_TRACE(target);
    expect_error(read(kAgentToken, target), 401, "unauthorized");
  }
  // The owner's reads go on (the owner's profile is refreshed from the remote
  // service after the revocation, which holds no Topic here).
  EXPECT_TRUE(page(kHumanToken, "/v1/agent/status").is_object());
}

}  // namespace cached_read_test
}  // namespace brackwen::testing
