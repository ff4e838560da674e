/*
 * Runs cached reads from the request path to the parsed answer or the error kind, against a real
 * SQLite store in a temporary directory. Rows are seeded straight into the tables, so a test can
 * set up states such as a denied profile, an unreadable body or a stored cursor that lags behind
 * the messages. The fixture supplies one Human profile and small helpers that classify the path,
 * run the read and parse its text. Seeding goes from parent to child: profile, collection, catalog
 * entry, history, messages. Table tests that damage or deny the store build a fresh one for each
 * case.
 */
#include "runtime/daemon/cached_read_paths.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "local-ipc/sha256.h"
#include "runtime/projection/cursor.h"
#include "runtime/projection/reset.h"
#include "testing/cache_seed.h"
#include "testing/peers/runtime_projection.h"
#include "testing/store_fixture.h"
#include "testing/token_fixtures.h"

namespace brackwen::projection {
namespace {

using ::brackwen::ipc::fixtures::human_token;

using ::brackwen::testing::hex_id;
using PlainJson = nlohmann::json;
using testing::kConversation;
using testing::kOtherTopic;
using testing::kTopic;
using testing::must;
using Kind = StoreErrorKind;
using Seed = ::brackwen::testing::CacheSeed;

// The same identifier stands in the Human's grant, in the identity and in the tombstones seeded
// for this owner. They have to agree, because tombstones mark a connections list by owner.
const std::string kSnapshotUser = hex_id("usr_", 0xa11ce);
const std::string kSnapshotAgentId = hex_id("agtc_", 0xa6e);
// Tombstones and revocations are stored under this origin. It has to be the one the test
// principals carry, or those rows would not apply to them.
const std::string kOrigin = "https://api.tolve.example";

std::string human_grant() { return fmt::format(R"({{"id":"{}","type":"human"}})", kSnapshotUser); }
// Identity texts are written without blanks and with their keys in alphabetical order, the form in
// which nlohmann dumps a parsed object, so tests can compare them with dump() byte for byte.
std::string human_identity() {
  return fmt::format(R"({{"actor":{{"id":"{}","type":"human"}}}})", kSnapshotUser);
}
// `scopes` goes between the brackets as it is, so callers pass quoted names with commas between
// them; an empty string gives a grant with no scopes. A `topic` binds the grant to that one Topic,
// and without it the key is left out altogether.
std::string agent_grant(const std::string& scopes, const std::string& topic = "") {
  std::string grant = fmt::format(R"({{"id":"{}","scopes":[{}])", kSnapshotAgentId, scopes);
  if (!topic.empty()) grant += fmt::format(R"(,"topic_id":"{}")", topic);
  return grant + R"(,"type":"agent"})";
}
std::string agent_identity() {
  return fmt::format(R"({{"actor":{{"id":"{}","type":"agent"}}}})", kSnapshotAgentId);
}
// `participant` decides whether the Topic is visible: with false the row is still a valid cached
// entry, but reads of the room are refused.
std::string topic_body(const std::string& id, bool participant = true) {
  return fmt::format(R"({{"id":"{}","participant":{}}})", id, participant);
}
std::string room_body(const std::string& id) { return fmt::format(R"({{"id":"{}"}})", id); }

// URL-safe Base64 without padding of any text, for cursors the encoder
// would never write.
std::string base64url(std::string_view text) {
  // Base64 writes four characters for each started group of three bytes, and EVP_EncodeBlock adds
  // a NUL after them, hence the extra one. Five bytes need 4 * ((5 + 2) / 3) + 1 = 9 characters of
  // room.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // The returned length leaves out the NUL, so this cuts it off; otherwise the padding loop would
  // see the NUL at the end and strip nothing.
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// A migrated store in a temporary directory with a Human profile.
class SnapshotTest : public ::testing::Test {
 protected:
  // Also called again by table tests that need a fresh store for each case.
  void SetUp() override {
    // The seeder is built on the store, and the store on a file in the directory, so they are let
    // go in that order before the old directory is replaced.
    seed_.reset();
    store_.reset();
    dir_ = std::make_unique<testing::TempDir>();
    store_ = testing::migrate_file(dir_->path() / "local.sqlite3");
    ASSERT_NE(store_, nullptr);
    seed_ = std::make_unique<Seed>(store_);
    // The identity and preparations given here are the texts that the identity and preparations
    // reads are later expected to answer with.
    must(seed_->profile_row(human_.profile_key, human_grant(), human_identity(),
                            std::string(R"({"preparations":[]})")));
  }

  // The answer parsed; text that is not JSON fails the test.
  Result<PlainJson, StoreError> read(const auth::Principal& principal, std::string_view path,
                                     std::optional<std::string> query = std::nullopt) {
    // The path is classified first and the query handed on unparsed, so each test covers the path
    // mapping and the query parsing together with the read itself.
    auto text = read_local_snapshot(*store_, principal, daemon::cached_read_for_path(path), query);
    if (!text.ok()) return fail(std::move(text).error());
    // With exceptions turned off, malformed text gives a discarded value instead of a throw, so
    // the expectation below can report the raw text.
    PlainJson value = PlainJson::parse(*text, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << *text;
    return value;
  }
  Result<PlainJson, StoreError> read(std::string_view path,
                                     std::optional<std::string> query = std::nullopt) {
    return read(human_, path, std::move(query));
  }

  // The answer; a failure of the test when there is none.
  PlainJson answer(const auth::Principal& principal, std::string_view path,
                   std::optional<std::string> query = std::nullopt) {
    // gtest's fatal assertions need a function that returns void, so a failed read is recorded as
    // a plain failure and a null JSON value goes back. Looking up a key in that value with at()
    // then throws, which also fails the test.
    auto result = read(principal, path, std::move(query));
    EXPECT_TRUE(result.ok()) << path << " failed with "
                             << (result.ok() ? "" : store_error_code(result.error()));
    return result.ok() ? *result : PlainJson();
  }
  PlainJson answer(std::string_view path, std::optional<std::string> query = std::nullopt) {
    return answer(human_, path, std::move(query));
  }

  // The error kind, or nothing when the read answered.
  std::optional<Kind> error_of(const auth::Principal& principal, std::string_view path,
                               std::optional<std::string> query = std::nullopt) {
    // Success maps to an empty optional, so a table of cases can hold allowed and refused reads
    // side by side and compare them with a single expectation.
    auto result = read(principal, path, std::move(query));
    if (result.ok()) return std::nullopt;
    return result.error().kind;
  }
  std::optional<Kind> error_of(std::string_view path,
                               std::optional<std::string> query = std::nullopt) {
    return error_of(human_, path, std::move(query));
  }

  // The profile's entry in the sessions map, created when missing.
  ProfileSyncState& sync_state_for_human() {
    SessionsGuard sessions(*store_);
    EXPECT_TRUE(sessions.ok());
    return sync_state_for(*sessions, human_.profile_key);
  }

  // Looks the entry up without creating it, unlike sync_state_for_human(), so that a check does
  // not alter what it checks. Null means that no sync state exists yet, which the tests accept as
  // not stale.
  ProfileSyncState* sync_state() {
    SessionsGuard sessions(*store_);
    EXPECT_TRUE(sessions.ok());
    auto& states = sessions->sync_states;
    auto found = states.find(human_.profile_key);
    return found == states.end() ? nullptr : &found->second;
  }

  // A conversation with cached messages `from` to `to` and a history row.
  void seed_conversation(const std::string& room, std::int64_t revision, std::int64_t from,
                         std::int64_t to, const std::string& cursor,
                         const std::string& previous = "") {
    // The collection row marks the kind as fetched, the catalog row makes the room known, and
    // messages refer to the history row, so each has to exist before the next. `revision` is the
    // history revision, which for a conversation is also the sequence through which it was
    // cleared. Both message bounds are inclusive.
    must(seed_->collection_row(human_.profile_key, "conversations"));
    must(seed_->catalog_row(human_.profile_key, "conversations", room, 1, room_body(room)));
    must(seed_->history_row(human_.profile_key, "conversations", room, revision, cursor, previous));
    for (std::int64_t s = from; s <= to; ++s) {
      must(seed_->message_row(human_.profile_key, "conversations", room, s));
    }
  }

  // Keeps the order of the page, so comparing with a list checks the order as well as the content.
  // A page without "items" throws and fails the test.
  static std::vector<std::int64_t> sequences(const PlainJson& page) {
    std::vector<std::int64_t> out;
    for (const PlainJson& item : page.at("items"))
      out.push_back(item.at("sequence").get<std::int64_t>());
    return out;
  }

  // Members are destroyed in reverse order, so the seeder and the store go before the directory
  // that holds the database file, the same order in which SetUp() lets them go.
  std::unique_ptr<testing::TempDir> dir_;
  std::shared_ptr<ProjectionStore> store_;
  std::unique_ptr<Seed> seed_;
  // Both principals outlive a repeated SetUp(), so profile keys stay the same across the fresh
  // stores. Only the Human gets a profile row there; a test that reads as the Agent has to seed
  // one itself.
  auth::Principal human_ = testing::human();
  auth::Principal agent_ = testing::agent();
};

// ---- List pages ------------------------------------------------------------

TEST_F(SnapshotTest, ListPagesFollowTheirCursorWithoutGapsOrRepeats) {
  const std::string& key = human_.profile_key;
  must(seed_->collection_row(key, "topics"));
  // Equal ranks are split across pages; a removed item never shows.
  const std::int64_t ranks[] = {100, 90, 90, 90, 80, 70, 70};
  // Identifiers count from 1 while the ranks count from 0, so topic 1 has rank 100, topics 2 to 4
  // share rank 90, topic 5 has 80, and topics 6 and 7 share 70.
  for (std::uint64_t n = 0; n < std::size(ranks); ++n) {
    must(seed_->catalog_row(key, "topics", hex_id("topic_", n + 1), ranks[n],
                            topic_body(hex_id("topic_", n + 1))));
  }
  // Rank 95 would make this the second item of the first page if its missing body did not mark it
  // as removed.
  must(seed_->catalog_row(key, "topics", hex_id("topic_", 99), 95, std::nullopt));
  // Rank falls, and among equal ranks the identifier falls too: 4, 3, 2 for rank 90 and 7, 6 for
  // rank 70. With three items to a page the first break comes between topics 3 and 2, inside a
  // group of equal ranks, where a cursor holding the rank alone would repeat or lose items.
  const std::vector<std::string> expected = {
      hex_id("topic_", 1), hex_id("topic_", 4), hex_id("topic_", 3), hex_id("topic_", 2),
      hex_id("topic_", 5), hex_id("topic_", 7), hex_id("topic_", 6)};

  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  std::vector<std::size_t> page_sizes;
  // The bound keeps a cursor that never moves on from looping forever; three pages are enough for
  // the seven items.
  for (int pages = 0; pages < 10; ++pages) {
    std::string query = "limit=3";
    if (cursor) query += "&cursor=" + *cursor;
    PlainJson page = answer("/v1/topics", query);
    page_sizes.push_back(page.at("items").size());
    for (const PlainJson& item : page.at("items")) seen.push_back(item.at("id").get<std::string>());
    if (!page.at("has_more").get<bool>()) {
      EXPECT_FALSE(page.contains("next_cursor"));
      break;
    }
    cursor = page.at("next_cursor").get<std::string>();
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(page_sizes, (std::vector<std::size_t>{3, 3, 1}));
  // The first page's cursor names its last item.
  EXPECT_EQ(answer("/v1/topics", "limit=3").at("next_cursor"),
            encode_cursor("catalog:topics", 90, hex_id("topic_", 3)));
}

TEST_F(SnapshotTest, ListPageHasTheRemoteShape) {
  const std::string& key = human_.profile_key;
  must(seed_->collection_row(key, "conversations"));
  // The stored keys come in the order id, z, a, yet the dump below has a, id, z, because read()
  // parses the answer into an object with sorted keys. The comparison therefore covers keys and
  // values but not the order in which the answer was written.
  must(seed_->catalog_row(key, "conversations", kConversation, 5,
                          R"({"id":")" + kConversation + R"(","z":1,"a":[true,null]})"));
  EXPECT_EQ(answer("/v1/dm").dump(), R"({"has_more":false,"items":[{"a":[true,null],"id":")" +
                                         kConversation + R"(","z":1}]})");
  // As many items as the limit: no further page.
  must(seed_->catalog_row(key, "conversations", hex_id("conv_", 2), 4,
                          room_body(hex_id("conv_", 2))));
  PlainJson page = answer("/v1/dm", "limit=2");
  EXPECT_EQ(page.at("items").size(), 2u);
  EXPECT_FALSE(page.at("has_more").get<bool>());
  EXPECT_FALSE(page.contains("next_cursor"));
  PlainJson shorter = answer("/v1/dm", "limit=1");
  // The item is taken from the answer itself, so this checks the frame around it: the extra item
  // sets "has_more", and the cursor holds the rank 5 and the identifier of the one item shown.
  EXPECT_EQ(shorter.dump(), R"({"has_more":true,"items":[)" + shorter.at("items")[0].dump() +
                                R"(],"next_cursor":")" +
                                encode_cursor("catalog:conversations", 5, kConversation) + R"("})");
}

TEST_F(SnapshotTest, LimitIsClampedAndDefaults) {
  const std::string& key = human_.profile_key;
  must(seed_->collection_row(key, "friends"));
  // The count has to exceed the upper limit of 100, or the case with limit=1000 could not tell a
  // clamp from running out of rows.
  for (std::uint64_t n = 1; n <= 120; ++n) {
    must(seed_->catalog_row(key, "friends", hex_id("usr_", n), static_cast<std::int64_t>(n),
                            room_body(hex_id("usr_", n))));
  }
  struct Case {
    std::optional<std::string> query;
    std::size_t items;
  };
  // A number is brought into the range 1 to 100: -5 gives 1 and 1000 gives 100. Text that is no
  // number, or one too large to read, counts as no limit and gives the default of 50. An escaped
  // plus sign decodes to "+3" and is read as 3. Of a repeated key the first value counts, so
  // limit=2&limit=9 gives 2.
  const Case cases[] = {
      {std::nullopt, 50},     {"limit=0", 1},
      {"limit=-5", 1},        {"limit=7", 7},
      {"limit=1000", 100},    {"limit=abc", 50},
      {"limit=", 50},         {"limit=%2B3", 3},
      {"limit=+3", 50},  // "+" is a blank in a query
      {"limit=007", 7},       {"limit=99999999999999999999", 50},
      {"limit=2&limit=9", 2}, {"limit=-9223372036854775808", 1},
      {"cursor=&limit=4", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.value_or("(no query)"));
    EXPECT_EQ(answer("/v1/friends", c.query).at("items").size(), c.items);
  }
}

// A tombstone does one of two things to its owner's list: it supplies a missing "revoked_at", or,
// when it marks the connection as detached, it takes the item out. A revocation time that the item
// already has is kept.
TEST_F(SnapshotTest, AgentConnectionsShowRevocationsAndHideDetached) {
  const std::string& key = human_.profile_key;
  must(seed_->collection_row(key, "grants"));
  const std::string revoked = hex_id("agtc_", 1);
  const std::string own_time = hex_id("agtc_", 2);
  const std::string detached = hex_id("agtc_", 3);
  const std::string other_owner = hex_id("agtc_", 4);
  must(seed_->catalog_row(key, "grants", revoked, 4,
                          R"({"id":")" + revoked + R"(","revoked_at":null})"));
  must(seed_->catalog_row(key, "grants", own_time, 3,
                          R"({"id":")" + own_time + R"(","revoked_at":"2024-01-01T00:00:00Z"})"));
  must(seed_->catalog_row(key, "grants", detached, 2, room_body(detached)));
  must(seed_->catalog_row(key, "grants", other_owner, 1, room_body(other_owner)));
  // The last argument says whether the connection is detached. The first two rows pass false and
  // so may only add a time; the other two pass true, one for this Human and one for another owner.
  must(seed_->tombstone_row(kOrigin, kSnapshotUser, revoked, "2025-05-05T05:05:05Z", false));
  must(seed_->tombstone_row(kOrigin, kSnapshotUser, own_time, "2025-05-05T05:05:05Z", false));
  must(seed_->tombstone_row(kOrigin, kSnapshotUser, detached, "2025-05-05T05:05:05Z", true));
  must(seed_->tombstone_row(kOrigin, hex_id("usr_", 7), other_owner, "2025-05-05T05:05:05Z", true));

  // Four entries are cached and only the detached one drops out. The rest keep their falling ranks
  // 4, 3 and 1, which fixes the indexes used below.
  PlainJson page = answer("/v1/agent/connections");
  ASSERT_EQ(page.at("items").size(), 3u);
  EXPECT_EQ(page["items"][0],
            PlainJson::parse(R"({"id":")" + revoked + R"(","revoked_at":"2025-05-05T05:05:05Z"})"));
  EXPECT_EQ(page["items"][1]["revoked_at"], "2024-01-01T00:00:00Z");
  // Another owner's tombstone does not touch this Human's list.
  EXPECT_EQ(page["items"][2], PlainJson::parse(room_body(other_owner)));
}

// ---- Changes pages ---------------------------------------------------------

TEST_F(SnapshotTest, ChangesPagesStartAtTheHeadAndFollowRevisions) {
  const std::string& key = human_.profile_key;
  // A changes cursor is tied to the kind, the profile and the generation of the profile row;
  // "gen-1" is the generation the seeded row starts with.
  const std::string scope = changes_cursor_scope("topics", key, "gen-1");
  const std::string a = hex_id("topic_", 1), b = hex_id("topic_", 2), c = hex_id("topic_", 3);
  must(seed_->collection_row(key, "topics"));
  must(seed_->catalog_row(key, "topics", a, 1, topic_body(a)));
  // Each catalog write returns its revision, so the latest write gives the head of the changes.
  std::int64_t head = must(seed_->catalog_row(key, "topics", b, 1, topic_body(b)));

  // Without a cursor the page reports nothing that is already cached, only the head to continue
  // from. A caller is expected to know the current state from the lists and to ask here for what
  // comes after.
  PlainJson first = answer("/v1/mobile/changes", "kind=topics");
  EXPECT_EQ(first.dump(),
            R"({"cursor":")" + encode_cursor(scope, head) + R"(","has_more":false,"items":[]})");

  // Three writes after the head cover the three sorts of change: an entry changed, one removed and
  // one added. The change to topic 1 gives it a revision above the head although its row existed
  // before.
  std::int64_t rev_a = must(seed_->catalog_row(key, "topics", a, 2, topic_body(a, false)));
  std::int64_t rev_b = must(seed_->catalog_row(key, "topics", b, 1, std::nullopt));  // removed
  std::int64_t rev_c = must(seed_->catalog_row(key, "topics", c, 1, topic_body(c)));

  // Two of the three changes fit, so the cursor stops at the revision of the second and not at the
  // head. The removed topic is reported with a null value, which tells the caller to drop it.
  PlainJson page = answer("/v1/mobile/changes",
                          "kind=topics&limit=2&cursor=" + first["cursor"].get<std::string>());
  EXPECT_EQ(page.dump(), R"({"cursor":")" + encode_cursor(scope, rev_b) +
                             R"(","has_more":true,"items":[{"id":")" + a + R"(","value":)" +
                             topic_body(a, false) + R"(},{"id":")" + b + R"(","value":null}]})");
  PlainJson rest = answer("/v1/mobile/changes",
                          "kind=topics&limit=2&cursor=" + page["cursor"].get<std::string>());
  ASSERT_EQ(rest.at("items").size(), 1u);
  EXPECT_EQ(rest["items"][0]["id"], c);
  EXPECT_FALSE(rest["has_more"].get<bool>());
  EXPECT_EQ(rest["cursor"], encode_cursor(scope, rev_c));
  // With nothing new the cursor comes back unchanged, so a caller can poll again and again from
  // the same place.
  PlainJson none =
      answer("/v1/mobile/changes", "kind=topics&cursor=" + rest["cursor"].get<std::string>());
  EXPECT_TRUE(none["items"].empty());
  EXPECT_EQ(none["cursor"], rest["cursor"]);
  // The paging above rests on revisions rising with each write; were they equal, a page break
  // between the two would lose one.
  EXPECT_LT(rev_a, rev_b);

  // A removed item never shows in list pages.
  const PlainJson list = answer("/v1/topics");
  for (const PlainJson& item : list.at("items")) EXPECT_NE(item.at("id"), b);
}

TEST_F(SnapshotTest, ChangesFiltersOtherThanAKindAreRefused) {
  const std::string& key = human_.profile_key;
  // Each kind is marked as fetched, so a refusal below comes from the filter and cannot be a cache
  // miss.
  for (const char* kind : {"topics", "conversations", "friends", "grants"}) {
    must(seed_->collection_row(key, kind));
  }
  struct Case {
    std::string query;
    std::optional<Kind> error;
  };
  // Kinds are matched exactly, so "Topics" is refused, and "grants" is refused although it is a
  // catalog kind with its own list route. An empty topic counts as no filter, while any real topic
  // is one the cache does not answer. A missing or empty kind is refused as well.
  const Case cases[] = {
      {"kind=friends", std::nullopt},
      {"kind=topics&topic=", std::nullopt},
      {"kind=grants", Kind::kInsufficientScope},
      {"kind=Topics", Kind::kInsufficientScope},
      {"kind=", Kind::kInsufficientScope},
      {"limit=5", Kind::kInsufficientScope},
      {"kind=topics&topic=" + kTopic, Kind::kInsufficientScope},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(error_of("/v1/mobile/changes", c.query), c.error);
  }
}

// A cursor that does not fit is reported as expired and not as invalid, whether it is malformed,
// foreign or merely outdated, so a caller has one way to recover: to start again without a cursor.
TEST_F(SnapshotTest, ChangesCursorsExpireWithTheirProfileRowAndHead) {
  const std::string& key = human_.profile_key;
  must(seed_->collection_row(key, "topics"));
  std::int64_t head = must(seed_->catalog_row(key, "topics", kTopic, 1, topic_body(kTopic)));
  const std::string scope = changes_cursor_scope("topics", key, "gen-1");
  const std::string current = encode_cursor(scope, head);
  // The current cursor has to work first; otherwise the refusals below would prove nothing about
  // what sets those cursors apart.
  ASSERT_EQ(error_of("/v1/mobile/changes", "kind=topics&cursor=" + current), std::nullopt);

  // In order: a revision past the head, a negative one, one with an identifier it should not
  // carry, the scopes of another profile and of another kind, a list cursor, the valid cursor with
  // padding added, and plain text.
  const std::string expired[] = {
      encode_cursor(scope, head + 1),
      encode_cursor(scope, -1),
      encode_cursor(scope, 0, kTopic),
      encode_cursor(changes_cursor_scope("topics", agent_.profile_key, "gen-1"), 0),
      encode_cursor(changes_cursor_scope("conversations", key, "gen-1"), 0),
      encode_cursor("catalog:topics", 1, kTopic),
      current + "=",
      "not a cursor",
  };
  for (const std::string& cursor : expired) {
    SCOPED_TRACE(cursor);
    EXPECT_EQ(error_of("/v1/mobile/changes", "kind=topics&cursor=" + cursor),
              Kind::kMobileSyncExpired);
  }
  // A profile row made anew has a new generation; earlier cursors expire.
  must(seed_->sql("UPDATE profiles SET projection_generation='gen-2' WHERE key=?", {key}));
  // Neither the rows nor the head have changed, so the generation in the cursor's scope is the
  // only thing that can make it expire.
  EXPECT_EQ(error_of("/v1/mobile/changes", "kind=topics&cursor=" + current),
            Kind::kMobileSyncExpired);
  // A fresh start under the new generation gives the same head revision in a new scope, because
  // the catalog row was left alone.
  EXPECT_EQ(answer("/v1/mobile/changes", "kind=topics")["cursor"],
            encode_cursor(changes_cursor_scope("topics", key, "gen-2"), head));
}

// ---- Error precedence and malformed cursors --------------------------------

TEST_F(SnapshotTest, ErrorsComeInTheOrderOfEachRoute) {
  // Nothing fetched yet: the list route asks for the kind before the cursor,
  // the changes route checks the cursor first.
  const std::string bad = "bm90LWEtY3Vyc29y";
  struct Case {
    const char* name;
    std::string path;
    std::string query;
    Kind error;
  };
  // Most cases carry two failures at once and name the one that has to win. For an unknown path
  // the cursor does not matter at all, since nothing cached could use it. The changes route
  // differs from the list route in judging its filter first, then the cursor, and only then
  // whether the kind was ever fetched.
  const Case cases[] = {
      {"list: kind before cursor", "/v1/topics", "cursor=" + bad, Kind::kCacheMiss},
      {"changes: cursor before kind", "/v1/mobile/changes", "kind=topics&cursor=" + bad,
       Kind::kMobileSyncExpired},
      {"changes: never fetched", "/v1/mobile/changes", "kind=topics", Kind::kCacheMiss},
      {"changes: filter before cursor", "/v1/mobile/changes", "kind=grants&cursor=" + bad,
       Kind::kInsufficientScope},
      {"messages: room never fetched", "/v1/dm/" + kConversation + "/messages", "cursor=" + bad,
       Kind::kCacheMiss},
      {"unknown path", "/v1/elsewhere", "cursor=" + bad, Kind::kCacheMiss},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.path, c.query), c.error);
  }
  // Once the room's item is cached, its missing history is the miss.
  must(seed_->collection_row(human_.profile_key, "conversations"));
  must(seed_->catalog_row(human_.profile_key, "conversations", kConversation, 1,
                          room_body(kConversation)));
  // The cursor is still a bad one, so this also shows that a missing history is reported ahead of
  // it.
  EXPECT_EQ(error_of("/v1/dm/" + kConversation + "/messages", "cursor=" + bad), Kind::kCacheMiss);
}

TEST_F(SnapshotTest, MalformedCursorsAreRefusedByEveryPageKind) {
  const std::string& key = human_.profile_key;
  must(seed_->collection_row(key, "topics"));
  must(seed_->catalog_row(key, "topics", kTopic, 1, topic_body(kTopic)));
  // Both the topics list and this room can be answered in full, so a refusal below can only come
  // from the cursor.
  seed_conversation(kConversation, 0, 1, 3, encode_cursor(kConversation, 3));
  const std::string list_scope = "catalog:topics";
  const std::string messages = "/v1/dm/" + kConversation + "/messages";
  // The padded, altered, lengthened and cut variants below are all made from this one good cursor,
  // so each differs from it in a single respect.
  const std::string valid_list = encode_cursor(list_scope, 1, kTopic);
  struct Case {
    const char* name;
    std::string path;
    std::string query;
  };
  // A list cursor has to carry its own list's scope and an identifier of its kind; a message
  // cursor has to name its room and carry no identifier. Base64 never has a length of 4n + 1,
  // which the impossible length case makes by cutting: 62 characters would become 62 - 2 + 1 = 61.
  // The overflow case is one above the largest signed 64-bit number, so it cannot go through the
  // encoder and is built from text.
  const Case cases[] = {
      {"list: identifier of another kind", "/v1/topics",
       "cursor=" + encode_cursor(list_scope, 1, kConversation)},
      {"list: no identifier", "/v1/topics", "cursor=" + encode_cursor(list_scope, 1)},
      {"list: cursor of another list", "/v1/topics",
       "cursor=" + encode_cursor("catalog:conversations", 1, kTopic)},
      {"list: changes cursor", "/v1/topics",
       "cursor=" + encode_cursor(changes_cursor_scope("topics", key, "gen-1"), 1)},
      {"list: padding", "/v1/topics", "cursor=" + valid_list + "%3D"},
      {"list: standard alphabet", "/v1/topics", "cursor=%2F" + valid_list.substr(1)},
      {"list: not Base64", "/v1/topics", "cursor=%25%25"},
      {"list: trailing character", "/v1/topics", "cursor=" + valid_list + "A"},
      {"list: impossible length", "/v1/topics",
       "cursor=" + valid_list.substr(0, valid_list.size() - valid_list.size() % 4 + 1)},
      {"messages: cursor and before", messages,
       "cursor=" + encode_cursor(kConversation, 1) + "&before=" + encode_cursor(kConversation, 3)},
      {"messages: before 0", messages, "before=" + encode_cursor(kConversation, 0)},
      {"messages: negative cursor", messages, "cursor=" + encode_cursor(kConversation, -1)},
      {"messages: another room", messages, "cursor=" + encode_cursor(hex_id("conv_", 9), 1)},
      {"messages: with identifier", messages,
       "before=" + encode_cursor(kConversation, 2, hex_id("msg_", 1))},
      {"messages: list cursor", messages, "cursor=" + valid_list},
      {"messages: number overflow", messages,
       "cursor=" + base64url(kConversation + "|9223372036854775808")},
      {"messages: sign only", messages, "cursor=" + base64url(kConversation + "|+")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.path, c.query), Kind::kInvalidCursor);
  }
  // Empty values are no cursor at all.
  EXPECT_EQ(error_of("/v1/topics", "cursor="), std::nullopt);
  EXPECT_EQ(error_of(messages, "cursor=&before="), std::nullopt);
  // Zero is a valid place for "cursor", since it stands before the first message, while "before"
  // with zero is refused above because nothing could precede it.
  EXPECT_EQ(error_of(messages, "cursor=" + encode_cursor(kConversation, 0)), std::nullopt);
}

// ---- Message pages ---------------------------------------------------------

TEST_F(SnapshotTest, LatestAndBeforePagesWalkBackwards) {
  const std::string room = kConversation;
  const std::string path = "/v1/dm/" + room + "/messages";
  seed_conversation(room, 0, 1, 10, encode_cursor(room, 10));

  // The newest four messages are chosen, but they are listed in rising order. Messages 1 to 6
  // remain, so there is a previous cursor, which names the lowest message shown.
  PlainJson latest = answer(path, "limit=4");
  EXPECT_EQ(sequences(latest), (std::vector<std::int64_t>{7, 8, 9, 10}));
  std::string items = latest.at("items").dump();
  EXPECT_EQ(latest.dump(), R"({"has_more":false,"has_previous":true,"items":)" + items +
                               R"(,"previous_cursor":")" + encode_cursor(room, 7) +
                               R"(","sync_cursor":")" + encode_cursor(room, 10) + R"("})");

  // "before" leaves out the message it names: with 7 as the bound the page ends at 6, so the two
  // pages neither overlap nor leave a gap.
  PlainJson before = answer(path, "limit=4&before=" + latest["previous_cursor"].get<std::string>());
  EXPECT_EQ(sequences(before), (std::vector<std::int64_t>{3, 4, 5, 6}));
  // The sync cursor names this page's own last message and not the stored cursor at 10, which
  // belongs to the newest page. "has_more" stays false below although newer messages exist, so on
  // such a page it does not speak of them.
  EXPECT_EQ(before["sync_cursor"], encode_cursor(room, 6));
  EXPECT_EQ(before["previous_cursor"], encode_cursor(room, 3));
  EXPECT_FALSE(before["has_more"].get<bool>());

  // Only messages 1 and 2 lie below 3. They fit within the limit and no earlier cursor was stored
  // with the room, so the walk ends here.
  PlainJson oldest = answer(path, "limit=4&before=" + before["previous_cursor"].get<std::string>());
  EXPECT_EQ(sequences(oldest), (std::vector<std::int64_t>{1, 2}));
  EXPECT_FALSE(oldest["has_previous"].get<bool>());
  EXPECT_FALSE(oldest.contains("previous_cursor"));
}

// Following "next_cursor" from zero has to deliver each message once and in order, and to end on
// the stored cursor even where that lies beyond the last cached message.
TEST_F(SnapshotTest, AfterPagesFollowTheNextCursorToTheNewest) {
  const std::string room = kConversation;
  const std::string path = "/v1/dm/" + room + "/messages";
  // The stored cursor is ahead of the newest cached message.
  seed_conversation(room, 0, 1, 10, encode_cursor(room, 12));

  std::vector<std::int64_t> seen;
  std::string cursor = encode_cursor(room, 0);
  PlainJson page;
  // The ten messages come as 1 to 4, 5 to 8 and 9 to 10; the bound only stops a walk whose cursor
  // fails to advance.
  for (int pages = 0; pages < 10; ++pages) {
    page = answer(path, "limit=4&cursor=" + cursor);
    auto got = sequences(page);
    seen.insert(seen.end(), got.begin(), got.end());
    EXPECT_FALSE(page.contains("previous_cursor"));
    if (!page["has_more"].get<bool>()) break;
    // While more messages follow, both cursors name the last message of the page. Handing out the
    // stored cursor at 12 this early would make a caller skip the messages still to come.
    EXPECT_EQ(page["next_cursor"], page["sync_cursor"]);
    EXPECT_EQ(page["sync_cursor"], encode_cursor(room, got.back()));
    cursor = page["next_cursor"].get<std::string>();
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_FALSE(page.contains("next_cursor"));
  // The last page reaches the newest cached message, so the stored cursor at 12 takes over from
  // the message's own 10.
  EXPECT_EQ(page["sync_cursor"], encode_cursor(room, 12));

  // Past the newest message the page is empty and keeps the caller's place.
  PlainJson empty = answer(path, "cursor=" + encode_cursor(room, 20));
  // Position 20 lies past the stored cursor as well. Answering with 12 would move the caller
  // backwards, so its own position is returned.
  EXPECT_TRUE(empty["items"].empty());
  EXPECT_EQ(empty["sync_cursor"], encode_cursor(room, 20));
}

// The one revision column means different things for the two kinds of room: in a conversation it
// is the last cleared sequence and hides messages, in a Topic it only counts deletions and is
// passed on. Each kind reports it under its own key.
TEST_F(SnapshotTest, HistoryRevisionHidesClearedMessagesAndIsReported) {
  // Messages 5 to 10 are cached and the room is cleared through 7, so 5, 6 and 7 are still in the
  // table but must not show. The request from cursor 0 below checks that reading forwards applies
  // the same bound.
  seed_conversation(kConversation, 7, 5, 10, encode_cursor(kConversation, 10));
  PlainJson conversation = answer("/v1/dm/" + kConversation + "/messages");
  EXPECT_EQ(sequences(conversation), (std::vector<std::int64_t>{8, 9, 10}));
  EXPECT_EQ(conversation["cleared_through_sequence"], 7);
  EXPECT_FALSE(conversation.contains("message_deletion_revision"));
  EXPECT_EQ(sequences(answer("/v1/dm/" + kConversation + "/messages",
                             "cursor=" + encode_cursor(kConversation, 0))),
            (std::vector<std::int64_t>{8, 9, 10}));

  // A Topic's revision hides nothing.
  const std::string& key = human_.profile_key;
  must(seed_->collection_row(key, "topics"));
  // The first Topic has revision 3 with messages 1 to 3, so treating the revision as a clearing
  // bound would leave its page empty. The other has revision 0, which has to be left out of the
  // answer and not reported as zero.
  for (const std::string& topic : {kTopic, kOtherTopic}) {
    must(seed_->catalog_row(key, "topics", topic, 1, topic_body(topic)));
    must(seed_->history_row(key, "topics", topic, topic == kTopic ? 3 : 0, encode_cursor(topic, 3),
                            ""));
    for (std::int64_t s = 1; s <= 3; ++s) must(seed_->message_row(key, "topics", topic, s));
  }
  PlainJson topic = answer("/v1/topics/" + kTopic + "/messages");
  EXPECT_EQ(sequences(topic), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(topic["message_deletion_revision"], 3);
  PlainJson other = answer("/v1/topics/" + kOtherTopic + "/messages");
  EXPECT_FALSE(other.contains("message_deletion_revision"));
  EXPECT_FALSE(other.contains("cleared_through_sequence"));
}

// The stored cursors come from an earlier fetch and may not match what the page shows. A stored
// sync cursor is used only when it belongs to the room and is not behind the page; a stored
// previous cursor only when it fits the lower end of the page.
TEST_F(SnapshotTest, StoredCursorsAreUsedOnlyWhereTheyFitThePage) {
  const std::string room = kConversation;
  const std::string path = "/v1/dm/" + room + "/messages";
  struct Case {
    const char* name;
    std::string cursor, previous;
    std::string query;
    std::string sync_cursor;
    std::optional<std::string> previous_cursor;
  };
  // The room holds messages 4 to 6. With limit=2 the page is 5 and 6: a stored previous cursor at
  // 4 would skip message 4, so the page makes its own at 5, while one stored at 5 is used as it
  // is. That one has a trailing bar the encoder does not write, which shows that the stored text
  // itself is returned. With before=5 the page is message 4 alone, and a stored previous cursor at
  // 5 does not lie below it.
  const Case cases[] = {
      {"all fit, stored previous above the bound", encode_cursor(room, 6), encode_cursor(room, 4),
       "", encode_cursor(room, 6), encode_cursor(room, 4)},
      {"all fit, stored previous at the bound", encode_cursor(room, 6), encode_cursor(room, 0), "",
       encode_cursor(room, 6), std::nullopt},
      {"all fit, stored previous unreadable", encode_cursor(room, 6), "revalidate", "",
       encode_cursor(room, 6), std::nullopt},
      {"more than fit, stored previous below the page", encode_cursor(room, 6),
       encode_cursor(room, 4), "limit=2", encode_cursor(room, 6), encode_cursor(room, 5)},
      {"more than fit, stored previous at the page's lowest", encode_cursor(room, 6),
       base64url(room + "|5|"), "limit=2", encode_cursor(room, 6), base64url(room + "|5|")},
      {"stored cursor behind the page", encode_cursor(room, 3), "", "", encode_cursor(room, 6),
       std::nullopt},
      {"stored cursor of another room", encode_cursor(kTopic, 9), "", "", encode_cursor(room, 6),
       std::nullopt},
      {"before: stored previous not below the bound", encode_cursor(room, 6),
       encode_cursor(room, 5), "before=" + encode_cursor(room, 5), encode_cursor(room, 4),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the history is deleted; the collection and catalog rows are simply written again by the
    // next call, together with the case's own pair of stored cursors.
    must(seed_->sql("DELETE FROM history"));
    seed_conversation(room, 0, 4, 6, c.cursor, c.previous);
    PlainJson page = answer(path, c.query);
    EXPECT_EQ(page["sync_cursor"], c.sync_cursor);
    EXPECT_EQ(page.contains("previous_cursor"), c.previous_cursor.has_value());
    // The flag and the cursor have to agree, so a caller may rely on either to learn whether older
    // messages can be asked for.
    EXPECT_EQ(page["has_previous"].get<bool>(), c.previous_cursor.has_value());
    if (c.previous_cursor) {
      EXPECT_EQ(page["previous_cursor"], *c.previous_cursor);
    }
  }
}

// ---- Items, identity, preparations and unread --------------------------------

TEST_F(SnapshotTest, RoomItemsAnswerTheirBodyWhenVisible) {
  const std::string& key = human_.profile_key;
  must(seed_->collection_row(key, "topics"));
  // Three ways for a known Topic to be unreadable: the Human takes no part in it, its entry was
  // removed, or its body names another Topic than the row does.
  const std::string hidden = hex_id("topic_", 5), removed = hex_id("topic_", 6),
                    mismatched = hex_id("topic_", 7);
  must(seed_->catalog_row(key, "topics", kTopic, 1,
                          R"({"id":")" + kTopic + R"(","participant":true,"title":"a"})"));
  must(seed_->catalog_row(key, "topics", hidden, 1, topic_body(hidden, false)));
  must(seed_->catalog_row(key, "topics", removed, 1, std::nullopt));
  must(seed_->catalog_row(key, "topics", mismatched, 1, topic_body(kTopic)));
  // The hidden Topic gets a history as well, so the refusal of its messages comes from its entry
  // and not from a missing history.
  for (const std::string& topic : {kTopic, hidden}) {
    must(seed_->history_row(key, "topics", topic, 0, encode_cursor(topic, 0), ""));
  }
  EXPECT_EQ(answer("/v1/topics/" + kTopic).dump(),
            R"({"id":")" + kTopic + R"(","participant":true,"title":"a"})");
  // A history row without messages means the room was fetched and is empty, which is an answer
  // with an empty list and not a cache miss.
  EXPECT_EQ(answer("/v1/topics/" + kTopic + "/messages")["items"], PlainJson::array());
  // A room whose stored entry changed is judged by its new entry at once.
  must(seed_->catalog_row(key, "topics", kTopic, 1, topic_body(kTopic, false)));
  // The history row is untouched, so the refusal shows that visibility is read from the catalog
  // entry each time.
  EXPECT_EQ(error_of("/v1/topics/" + kTopic + "/messages"), Kind::kInsufficientScope);
  // Makes the Topic visible again, because cases below use its path and expect errors that have
  // nothing to do with visibility.
  must(seed_->catalog_row(key, "topics", kTopic, 1,
                          R"({"id":")" + kTopic + R"(","participant":true,"title":"a"})"));

  struct Case {
    std::string path;
    std::optional<std::string> query;
    Kind error;
  };
  // Rooms the cache knows but may not show give kInsufficientScope, while rooms it has no row for
  // give kCacheMiss. The remaining misses are paths that name no cached read: a trailing or
  // doubled slash, an unknown segment, a Topic's identifier under "dm", a shortened identifier, a
  // single friend, another version prefix. A message filter such as kind=text is refused even for
  // a visible room.
  const Case cases[] = {
      {"/v1/topics/" + hidden, {}, Kind::kInsufficientScope},
      {"/v1/topics/" + hidden + "/messages", {}, Kind::kInsufficientScope},
      {"/v1/topics/" + removed, {}, Kind::kInsufficientScope},
      {"/v1/topics/" + mismatched, {}, Kind::kInsufficientScope},
      {"/v1/topics/" + kTopic + "/messages", "kind=text", Kind::kInsufficientScope},
      {"/v1/topics/" + hex_id("topic_", 8), {}, Kind::kCacheMiss},
      {"/v1/topics/" + kTopic + "/", {}, Kind::kCacheMiss},
      {"/v1/topics/" + kTopic + "/messages/", {}, Kind::kCacheMiss},
      {"/v1/topics/" + kTopic + "/members", {}, Kind::kCacheMiss},
      {"/v1/dm/" + kTopic, {}, Kind::kCacheMiss},
      {"/v1/topics/" + kTopic.substr(0, 20), {}, Kind::kCacheMiss},
      {"/v1/topics/", {}, Kind::kCacheMiss},
      {"/v1/friends/" + kSnapshotUser, {}, Kind::kCacheMiss},
      {"/v1//topics/" + kTopic, {}, Kind::kCacheMiss},
      {"/v2/topics/" + kTopic, {}, Kind::kCacheMiss},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(error_of(c.path, c.query), c.error);
  }
}

// The profile row holds these documents, so no collection has to be fetched first. For a Human
// both identity paths give the same document, and a NULL column is a miss and not an empty
// document.
TEST_F(SnapshotTest, IdentityAndPreparationsAreTheStoredDocuments) {
  EXPECT_EQ(answer("/v1/me").dump(), human_identity());
  EXPECT_EQ(answer("/v1/agent/status").dump(), human_identity());
  EXPECT_EQ(answer("/v1/conversations/reply-preparations").dump(), R"({"preparations":[]})");
  must(seed_->sql("UPDATE profiles SET preparations=NULL"));
  EXPECT_EQ(error_of("/v1/conversations/reply-preparations"), Kind::kCacheMiss);
  // Query keys a route does not read are ignored.
  EXPECT_EQ(answer("/v1/me", "cursor=x&limit=abc").dump(), human_identity());
}

TEST_F(SnapshotTest, UnreadTotalsCountPositiveIntegersOnly) {
  const std::string& key = human_.profile_key;
  must(seed_->collection_row(key, "topics"));
  // The total spans topics and conversations, so with only one of the two fetched it would be too
  // low; the read is a miss until both are there.
  EXPECT_EQ(error_of("/local/v1/unread"), Kind::kCacheMiss);
  must(seed_->collection_row(key, "conversations"));
  EXPECT_EQ(answer("/local/v1/unread").dump(), R"({"unread":false,"unread_count":0})");

  // Only 3 and 4 are counted, giving 7. The string "5", the negative -2 and the fraction 1.5 add
  // nothing but do not fail the read either, and the 9 in the friends list lies outside the two
  // kinds that are summed.
  must(seed_->catalog_row(key, "topics", kTopic, 1, R"({"unread_count":3})"));
  must(seed_->catalog_row(key, "conversations", hex_id("conv_", 1), 1, R"({"unread_count":4})"));
  must(seed_->catalog_row(key, "conversations", hex_id("conv_", 2), 1, R"({"unread_count":"5"})"));
  must(seed_->catalog_row(key, "conversations", hex_id("conv_", 3), 1, R"({"unread_count":-2})"));
  must(seed_->catalog_row(key, "conversations", hex_id("conv_", 4), 1, R"({"unread_count":1.5})"));
  must(seed_->catalog_row(key, "friends", hex_id("usr_", 1), 1, R"({"unread_count":9})"));
  EXPECT_EQ(answer("/local/v1/unread").dump(), R"({"unread":true,"unread_count":7})");

  // The sum is now 5000000007, more than 32 unsigned bits can hold, so the answer stops at
  // 4294967295 and does not wrap round to a small number.
  must(seed_->catalog_row(key, "conversations", hex_id("conv_", 5), 1,
                          R"({"unread_count":5000000000})"));
  EXPECT_EQ(answer("/local/v1/unread").dump(), R"({"unread":true,"unread_count":4294967295})");
}

// ---- Who may read ----------------------------------------------------------

TEST_F(SnapshotTest, DeniedStaleAndForeignProfilesAreRefused) {
  must(seed_->collection_row(human_.profile_key, "topics"));
  struct Case {
    const char* name;
    std::function<void()> change;
    auth::Principal principal;
    Kind error;
  };
  // Builds the change and leaves running it to the loop. The grant is captured by value because
  // the string passed in is gone by then, and seed_ is reached through `this` so that the change
  // acts on the fresh store of its case.
  auto reseed_grant = [this](const std::string& grant) {
    return [this, grant] {
      must(seed_->sql("UPDATE profiles SET credential_grant=? WHERE key=?",
                      {Blob{grant}, human_.profile_key}));
    };
  };
  // A profile key is the SHA-256 of the origin, a zero byte and the token. Here token and key are
  // changed together, so they agree with each other, but no row exists under the new key: a miss
  // and not a refusal.
  auth::Principal changed_token = human_;
  changed_token.token = human_token("rotated");
  changed_token.profile_key =
      ipc::sha256_hex(human_.origin + std::string(1, '\0') + human_token("rotated"));
  // Here the key is not derived from the Human's token, so the mismatch alone has to refuse the
  // read.
  auth::Principal wrong_key = human_;
  wrong_key.profile_key = agent_.profile_key;
  // The errors tell the caller's situation apart: a denial or an unusable grant gives
  // kUnauthorized, a profile waiting to be rebuilt gives kInsufficientScope, and a store that is
  // closed or whose lock is broken gives kCacheError. A Human's grant bound to a Topic counts as
  // unusable.
  const Case cases[] = {
      {"sync state denied", [this] { sync_state_for_human().denied = true; }, human_,
       Kind::kUnauthorized},
      {"sync state stale", [this] { sync_state_for_human().stale = true; }, human_,
       Kind::kInsufficientScope},
      {"cleared row", [this] { must(seed_->sql("UPDATE profiles SET denied=1")); }, human_,
       Kind::kUnauthorized},
      {"denied row", [this] { must(seed_->sql("UPDATE profiles SET denied=2")); }, human_,
       Kind::kUnauthorized},
      {"empty grant", reseed_grant(""), human_, Kind::kUnauthorized},
      {"grant not JSON", reseed_grant("{"), human_, Kind::kUnauthorized},
      {"grant of an Agent", reseed_grant(agent_grant("")), human_, Kind::kUnauthorized},
      {"grant with a Topic",
       reseed_grant(
           fmt::format(R"({{"id":"{}","topic_id":"{}","type":"human"}})", kSnapshotUser, kTopic)),
       human_, Kind::kUnauthorized},
      {"token changed since the profile was built", [] {}, changed_token, Kind::kCacheMiss},
      {"key not of the token", [] {}, wrong_key, Kind::kUnauthorized},
      {"store closed",
       [this] { ProjectionStore::SessionsLock::Hold(store_->sessions())->closed = true; }, human_,
       Kind::kCacheError},
      {"connection lock broken",
       [this] { BreakableLockTestPeer::mark_broken(store_->connection()); }, human_,
       Kind::kCacheError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh store for each case
    // Runs after SetUp(), since a change made before it would be lost with the old store.
    c.change();
    EXPECT_EQ(error_of(c.principal, "/v1/topics"), c.error);
    // A path with nothing cached behind it would otherwise be a miss. Getting the same error as
    // for a real list shows that the profile is judged before the path.
    EXPECT_EQ(error_of(c.principal, "/v1/elsewhere"), c.error);
  }
}

TEST_F(SnapshotTest, AProfileDeniedByTheStoreIsRefused) {
  must(seed_->collection_row(human_.profile_key, "topics"));
  // The read has to succeed first, so that the refusal after the next call can be put down to the
  // invalidation.
  ASSERT_EQ(error_of("/v1/topics"), std::nullopt);
  ASSERT_TRUE(invalidate_profile_sync(*store_, human_, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(error_of("/v1/topics"), Kind::kUnauthorized);
}

TEST_F(SnapshotTest, AnAgentReadsOnlyWhatItsGrantAllows) {
  const std::string& key = agent_.profile_key;
  must(seed_->profile_row(key, agent_grant(R"("conversation.read","topic.search")"),
                          agent_identity()));
  // Each kind counts as fetched and both rooms below get a history, so a refusal in the table
  // comes from the grant and not from missing rows.
  for (const char* kind : {"topics", "conversations", "friends", "grants"}) {
    must(seed_->collection_row(key, kind));
  }
  must(seed_->catalog_row(key, "topics", kTopic, 1, topic_body(kTopic)));
  must(seed_->catalog_row(key, "conversations", kConversation, 1, room_body(kConversation)));
  must(seed_->history_row(key, "topics", kTopic, 0, encode_cursor(kTopic, 0), ""));
  must(seed_->history_row(key, "conversations", kConversation, 0, encode_cursor(kConversation, 0),
                          ""));
  const std::string topic = "/v1/topics/" + kTopic;
  const std::string dm = "/v1/dm/" + kConversation;

  // The grants differ in one respect at a time: without topic.search the Topic list closes, and a
  // bound grant has no Topic list even with that scope. The bound reader loses the conversation,
  // but not its Topic, when event.ack is missing, and topic.read alone opens no messages.
  const std::string unbound = agent_grant(R"("conversation.read","topic.search")");
  const std::string no_search = agent_grant(R"("conversation.read")");
  const std::string bound = agent_grant(R"("conversation.read","topic.search")", kTopic);
  const std::string bound_reader = agent_grant(
      R"("conversation.read","event.ack","event.read","message.send","topic.read")", kTopic);
  const std::string bound_no_ack =
      agent_grant(R"("conversation.read","event.read","message.send","topic.read")", kTopic);
  const std::string bound_no_read = agent_grant(R"("topic.read")", kTopic);
  // Identity of the Human, the unread total, changes, preparations, friends and connections stay
  // closed to the Agent whose grant is tried on them. Without a binding, a Topic's messages are
  // readable although the Topic's own item is not, for want of topic.read. A bound grant reaches
  // its own Topic and not the other one.
  const struct {
    const std::string& grant;
    std::string path;
    std::optional<Kind> error;
  } cases[] = {
      {unbound, "/v1/agent/status", std::nullopt},
      {unbound, "/v1/me", Kind::kInsufficientScope},
      {unbound, "/local/v1/unread", Kind::kInsufficientScope},
      {unbound, "/v1/mobile/changes", Kind::kInsufficientScope},
      {unbound, "/v1/conversations/reply-preparations", Kind::kInsufficientScope},
      {unbound, "/v1/topics", std::nullopt},
      {unbound, "/v1/dm", std::nullopt},
      {unbound, "/v1/friends", Kind::kInsufficientScope},
      {unbound, "/v1/agent/connections", Kind::kInsufficientScope},
      {unbound, topic, Kind::kInsufficientScope},  // no topic.read
      {unbound, topic + "/messages", std::nullopt},
      {unbound, dm + "/messages", std::nullopt},
      {no_search, "/v1/topics", Kind::kInsufficientScope},
      {bound, "/v1/topics", Kind::kInsufficientScope},
      {bound_reader, topic, std::nullopt},
      {bound_reader, topic + "/messages", std::nullopt},
      {bound_reader, "/v1/topics/" + kOtherTopic, Kind::kInsufficientScope},
      {bound_reader, "/v1/topics/" + kOtherTopic + "/messages", Kind::kInsufficientScope},
      {bound_reader, dm, std::nullopt},
      {bound_no_ack, dm, Kind::kInsufficientScope},
      {bound_no_ack, topic, std::nullopt},
      {bound_no_read, topic + "/messages", Kind::kInsufficientScope},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grant + " " + c.path);
    // Only the grant column changes between cases, so each read has to judge the grant as it is
    // stored at that moment.
    must(seed_->sql("UPDATE profiles SET credential_grant=? WHERE key=?", {Blob{c.grant}, key}));
    EXPECT_EQ(error_of(agent_, c.path), c.error);
  }
  EXPECT_EQ(answer(agent_, "/v1/agent/status").dump(), agent_identity());

  // A tombstoned or revoked connection reads nothing, whoever owns it.
  must(seed_->sql("UPDATE profiles SET credential_grant=? WHERE key=?", {Blob{unbound}, key}));
  // The owner here is neither the Agent nor the test's Human: for the Agent's own reads the
  // connection identifier decides, whereas a Human's list goes by owner.
  must(seed_->tombstone_row(kOrigin, hex_id("usr_", 77), kSnapshotAgentId, "2025-01-01T00:00:00Z",
                            false));
  EXPECT_EQ(error_of(agent_, "/v1/agent/status"), Kind::kUnauthorized);
  // Removing the tombstone opens the read again, so the refusal was worked out from the row and
  // left no lasting denial behind.
  must(seed_->sql("DELETE FROM roster_tombstones"));
  ASSERT_EQ(error_of(agent_, "/v1/agent/status"), std::nullopt);
  // The statement would fail if the table existed, so a migrated store has none and the reads
  // above worked without it. Once the table appears, its rows have to be honoured.
  must(seed_->sql(
      "CREATE TABLE roster_revocations(api_base TEXT, connection_id TEXT, revoked_at TEXT)"));
  must(seed_->sql("INSERT INTO roster_revocations VALUES (?,?,'2025-01-01T00:00:00Z')",
                  {kOrigin, kSnapshotAgentId}));
  EXPECT_EQ(error_of(agent_, "/v1/agent/status"), Kind::kUnauthorized);
}

// ---- Unreadable rows and transactions ----------------------------------------

TEST_F(SnapshotTest, AnUnreadableRowMarksTheProfileForRebuilding) {
  using Corrupt = std::function<void(Seed&, const std::string&)>;
  struct Case {
    const char* name;
    Corrupt corrupt;
    std::string path;
    std::optional<std::string> query;
  };
  // Starting at revision 0 makes the seeded rows count as changes. Without a cursor the page would
  // be empty and the damaged row would never be read.
  const std::string changes_cursor = encode_cursor(
      changes_cursor_scope("conversations", testing::human().profile_key, "gen-1"), 0);
  // Each case damages one stored value and names a read that has to look at it. The list cases use
  // rank 9, which puts the bad row ahead of the conversation seeded with rank 1. An identifier of
  // another kind is damage too, even though its body is well-formed.
  const Case cases[] = {
      {"message body not JSON",
       [](Seed& seed, const std::string& key) {
         must(seed.message_row(key, "conversations", kConversation, 4, "{\"id\":"));
       },
       "/v1/dm/" + kConversation + "/messages", std::nullopt},
      {"list body not JSON",
       [](Seed& seed, const std::string& key) {
         must(seed.catalog_row(key, "conversations", hex_id("conv_", 5), 9, "[1,"));
       },
       "/v1/dm", std::nullopt},
      {"list identifier of another kind",
       [](Seed& seed, const std::string& key) {
         must(seed.catalog_row(key, "conversations", kTopic, 9, room_body(kTopic)));
       },
       "/v1/dm", std::nullopt},
      {"item body not metadata",
       [](Seed& seed, const std::string& key) {
         must(seed.catalog_row(key, "conversations", kConversation, 1, R"({"id":7})"));
       },
       "/v1/dm/" + kConversation, std::nullopt},
      {"identity not JSON",
       [](Seed& seed, const std::string&) { must(seed.sql("UPDATE profiles SET identity=X'7B'")); },
       "/v1/agent/status", std::nullopt},
      {"changes body with a NUL byte",
       [](Seed& seed, const std::string& key) {
         must(seed.sql("UPDATE catalog SET body=X'7B7D00' WHERE profile=?", {key}));
       },
       "/v1/mobile/changes", "kind=conversations&cursor=" + changes_cursor},
      {"changes identifier not UTF-8",
       [](Seed& seed, const std::string& key) {
         must(seed.sql("UPDATE catalog SET id=CAST(X'FF' AS TEXT) WHERE profile=?", {key}));
       },
       "/v1/mobile/changes", "kind=conversations&cursor=" + changes_cursor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const std::string& key = human_.profile_key;
    seed_conversation(kConversation, 0, 1, 3, encode_cursor(kConversation, 3));
    // The same read succeeds before the damage, so the error afterwards belongs to the damaged
    // value alone.
    ASSERT_EQ(error_of(c.path, c.query), std::nullopt);
    c.corrupt(*seed_, key);

    EXPECT_EQ(error_of(c.path, c.query), Kind::kCacheError);
    ASSERT_NE(sync_state(), nullptr);
    EXPECT_TRUE(sync_state()->stale);
    // The identity is still readable in most cases, yet it is refused too: one bad row puts the
    // whole profile out of use until it is rebuilt.
    EXPECT_EQ(error_of("/v1/me"), Kind::kInsufficientScope);

    // The next pass starts with a reset of the whole profile.
    auto ticket = note_sync_pass(*store_, human_);
    ASSERT_TRUE(ticket.ok());
    // The generation comes from the ticket of note_sync_pass(), so the two calls belong together
    // and in this order. Beginning the pass clears the stale mark and empties the cached rows, the
    // intact ones included.
    ASSERT_TRUE(begin_sync_pass(*store_, human_, ticket->noted_generation).ok());
    EXPECT_FALSE(sync_state()->stale);
    testing::with_connection(*store_, [&](const Connection& connection) {
      EXPECT_EQ(testing::query_int(connection, "SELECT count(*) FROM catalog"), 0);
      EXPECT_EQ(testing::query_int(connection, "SELECT count(*) FROM messages"), 0);
    });
  }
}

// A statement that fails says nothing about the stored content, so the read reports an error but
// the profile is kept. Rebuilding is reserved for rows that were read and made no sense.
TEST_F(SnapshotTest, AFailingDatabaseIsACacheErrorWithoutRebuilding) {
  seed_conversation(kConversation, 0, 1, 3, encode_cursor(kConversation, 3));
  must(seed_->sql("ALTER TABLE messages RENAME TO messages_elsewhere"));
  EXPECT_EQ(error_of("/v1/dm/" + kConversation + "/messages"), Kind::kCacheError);
  // A missing entry and one without the mark are equally good here, since a read need not create a
  // sync state.
  EXPECT_TRUE(sync_state() == nullptr || !sync_state()->stale);
  EXPECT_EQ(error_of("/v1/me"), std::nullopt);
}

TEST_F(SnapshotTest, EveryReadEndsItsTransaction) {
  must(seed_->collection_row(human_.profile_key, "topics"));
  // One query fails on its cursor and the other succeeds, so both ways out of a read are covered.
  // A transaction left open would tie the connection to an old snapshot.
  for (const char* query : {"cursor=bad", "limit=2"}) {
    (void)read("/v1/topics", std::string(query));
    testing::with_connection(
        *store_, [](const Connection& connection) { EXPECT_FALSE(connection.in_transaction()); });
  }
  EXPECT_EQ(error_of("/v1/topics"), std::nullopt);
}

// ---- Statements kept on the connection -----------------------------------

// The one row of "PRAGMA wal_checkpoint(TRUNCATE)": busy, log frames and
// frames moved; busy is 1 when a reader still holds an older snapshot.
std::vector<std::int64_t> truncate_log(const Connection& connection) {
  // A column that cannot be read ends the callback with its error. The caller then gets an empty
  // list, which cannot be mistaken for the three zeros of a completed checkpoint.
  auto row = query_row(connection, "PRAGMA wal_checkpoint(TRUNCATE)", {},
                       [](const Statement& row) -> DbResult<std::vector<std::int64_t>> {
                         std::vector<std::int64_t> values;
                         for (int column = 0; column < 3; ++column) {
                           auto value = row.column_integer(column);
                           if (!value) return fail(std::move(value).error());
                           values.push_back(*value);
                         }
                         return values;
                       });
  EXPECT_TRUE(row.ok());
  return row.ok() ? *row : std::vector<std::int64_t>();
}

TEST_F(SnapshotTest, KeptStatementsHoldNoReadBetweenCachedReads) {
  seed_conversation(kConversation, 0, 1, 3, encode_cursor(kConversation, 3));
  const std::string path = "/v1/dm/" + kConversation + "/messages";
  // This first read runs the statements that stay on the store's connection; without it the
  // checkpoint below would have nothing to be blocked by.
  ASSERT_EQ(answer(path)["items"].size(), 3u);

  // Between two reads another connection to the file writes, and then moves
  // the whole log into the database, which it cannot while the store's
  // connection still reads an older snapshot.
  Connection other = testing::open_raw(dir_->path() / "local.sqlite3");
  const std::string id = hex_id("msg_", 4);
  const std::string body = fmt::format(R"({{"id":"{}","sequence":4}})", id);
  // The insert goes through the second connection and bypasses the store, so the store is not told
  // of the new message and has to find it in the file.
  auto written = execute(other,
                         "INSERT INTO messages(profile,kind,room,sequence,id,body) "
                         "VALUES (?,?,?,?,?,?)",
                         {human_.profile_key, "conversations", kConversation, 4, id, Blob{body}});
  ASSERT_TRUE(written.ok()) << written.error().describe();
  // All zeros mean that no reader was in the way and the log is now empty. A kept statement that
  // had not been reset would still hold its snapshot and turn the first value into 1.
  EXPECT_EQ(truncate_log(other), (std::vector<std::int64_t>{0, 0, 0}));

  const PlainJson after = answer(path);
  ASSERT_EQ(after["items"].size(), 4u);
  EXPECT_EQ(after["items"][3]["id"], id);
}

TEST_F(SnapshotTest, ASchemaMigratedUnderTheStoreIsCompiledAgain) {
  seed_conversation(kConversation, 0, 1, 3, encode_cursor(kConversation, 3));
  const std::string path = "/v1/dm/" + kConversation + "/messages";
  // Returns the answer's text without parsing it, so the comparisons below are byte for byte and
  // would notice even a change in key order.
  auto read_text = [&] {
    return read_local_snapshot(*store_, human_, daemon::cached_read_for_path(path), std::nullopt);
  };
  const auto before = read_text();
  ASSERT_TRUE(before.ok());

  // Another connection builds the table again with its columns in another
  // order: a statement compiled for the old table would read the wrong
  // columns, or pages that are gone.
  Connection other = testing::open_raw(dir_->path() / "local.sqlite3");
  testing::run_sql(
      other,
      "PRAGMA foreign_keys=OFF; BEGIN IMMEDIATE;"
      "CREATE TABLE moved(body BLOB NOT NULL, id TEXT NOT NULL, sequence INTEGER NOT NULL, "
      "room TEXT NOT NULL, kind TEXT NOT NULL, profile TEXT NOT NULL, "
      "PRIMARY KEY(profile, kind, room, sequence), UNIQUE(profile, kind, room, id), "
      "FOREIGN KEY(profile, kind, room) REFERENCES history(profile, kind, id) "
      "ON DELETE CASCADE) STRICT;"
      "INSERT INTO moved SELECT body,id,sequence,room,kind,profile FROM messages;"
      "DROP TABLE messages; ALTER TABLE moved RENAME TO messages; COMMIT;");
  const auto rebuilt = read_text();
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_EQ(*rebuilt, *before);

  // A column the read needs taken away fails the read, without marking the
  // profile for rebuilding; once it is back, the read answers as before.
  testing::run_sql(other, "ALTER TABLE messages RENAME COLUMN body TO payload;");
  EXPECT_EQ(error_of(path), Kind::kCacheError);
  // The failure lies in the schema and not in a row, so it is treated like any failing statement
  // and the cached rows survive for the read after the column returns.
  EXPECT_TRUE(sync_state() == nullptr || !sync_state()->stale);
  testing::run_sql(other, "ALTER TABLE messages RENAME COLUMN payload TO body;");
  const auto restored = read_text();
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(*restored, *before);
}

}  // namespace
}  // namespace brackwen::projection
