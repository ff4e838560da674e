/*
 * Checks the readers of identities, actors, grants, grant pages and tickets on small JSON texts,
 * and the actor writer on exact bytes. Tables pair a text with whether it must be read, while the
 * other tests compare the values that come out. Most records are tried both as an object and as an
 * array whose elements bind to the members by position. The tables also pin down how an absent
 * member, a null one and a repeated one differ, which depends on the record.
 */
#include "runtime/records/identity.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/json_test_support.h"

namespace brackwen::records {

using namespace json;
namespace {

using json::testing::expect_read_cases;
using json::testing::ReadCase;
using json::testing::via_generic_value;

// Full-length ids, used where the written bytes are compared. The tables get by with short ones
// such as "usr_1", because the readers don't check the form of an id.
constexpr std::string_view kUser = "usr_0123456789abcdef0123456789abcdef";
constexpr std::string_view kAgent = "agtc_0123456789abcdef0123456789abcdef";

// An absent `topic_id` reads as empty, but an explicit null is refused: the member has a default,
// it is not nullable. Repeated members fail at both levels, unknown ones are ignored. In the array
// form the defaulted last position may be left off, so ["human","usr_1"] passes, while ["human"]
// lacks the id and a fourth element is one too many.
TEST(ReadIdentity, Table) {
  const ReadCase cases[] = {
      {R"({"actor":{"type":"human","id":"usr_1"}})", true},
      {R"({"actor":{"type":"agent","id":"agtc_1","topic_id":"topic_1"}})", true},
      {R"({"actor":{"type":"human","id":"usr_1","topic_id":null}})", false},
      {R"({"actor":{"type":"human","id":"usr_1"},"extra":[{}]})", true},
      {R"({"actor":{"type":"human","id":"usr_1","name":"x"}})", true},
      {R"({"actor":{"type":"human","id":"usr_1"},"actor":{"type":"human","id":"usr_2"}})", false},
      {R"({"actor":{"type":"human","id":"usr_1","id":"usr_2"}})", false},
      {R"({"actor":null})", false},
      {R"({})", false},
      {R"({"actor":{"type":"human"}})", false},
      {R"({"actor":{"id":"usr_1"}})", false},
      {R"({"actor":{"type":1,"id":"usr_1"}})", false},
      {R"({"actor":"usr_1"})", false},
      {R"([{"type":"human","id":"usr_1"}])", true},
      {R"([{"type":"human","id":"usr_1"},1])", false},
      {R"([])", false},
      {R"({"actor":["human","usr_1"]})", true},
      {R"({"actor":["agent","agtc_1","topic_1"]})", true},
      {R"({"actor":["human"]})", false},
      {R"({"actor":["human","usr_1","",1]})", false},
      {R"({"actor":{"type":"robot","id":"anything"}})", true},  // checked by callers
      {R"("actor")", false},
  };
  expect_read_cases(read_identity, cases);
}

TEST(ReadIdentity, FormsAndValues) {
  auto named = read_identity(R"({"actor":{"type":"human","id":"usr_1"}})");
  // The outer array stands for the identity and the inner one for its actor, so the text has two
  // brackets where the named form has two objects.
  auto positional = read_identity(R"([["human","usr_1"]])");
  ASSERT_TRUE(named.ok() && positional.ok());
  // The missing `topic_id` comes out as an empty string, so a caller can't tell it from one sent
  // as "".
  EXPECT_EQ(*named, (Identity{{"human", "usr_1", ""}}));
  EXPECT_EQ(*positional, *named);
  // A cached answer, parsed generically, keeps the last of a repeated member.
  auto cached = via_generic_value(identity_from_json_value)(
      R"({"actor":{"type":"human","id":"usr_1"},"actor":{"type":"agent","id":"agtc_1"}})");
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->actor.type, "agent");
}

// Unlike the actor inside an identity, this one accepts null for `topic_id` and `scopes`. Its
// array form must give all four positions: an object may omit the two optional members, but
// ["agent","agtc_1"] is refused and needs the nulls written out.
TEST(ReadActor, Table) {
  const ReadCase cases[] = {
      {R"({"type":"human","id":"usr_1"})", true},
      {R"({"type":"human","id":"usr_1","topic_id":null,"scopes":null})", true},
      {R"({"type":"agent","id":"agtc_1","topic_id":"t","scopes":["event.read"]})", true},
      {R"({"type":"agent","id":"agtc_1","scopes":[]})", true},
      {R"({"type":"agent","id":"agtc_1","scopes":["a",1]})", false},
      {R"({"type":"agent","id":"agtc_1","scopes":"a"})", false},
      {R"({"type":"agent","id":"agtc_1","topic_id":5})", false},
      {R"({"type":"agent","id":null})", false},
      {R"({"type":"agent","id":"agtc_1","other":true})", true},
      {R"({"type":"agent","id":"agtc_1","scopes":[],"scopes":[]})", false},
      {R"(["agent","agtc_1",null,null])", true},
      {R"(["agent","agtc_1","t",["a"]])", true},
      {R"(["agent","agtc_1",null])", false},
      {R"(["agent","agtc_1"])", false},
      {R"(["agent","agtc_1",null,null,null])", false},
  };
  expect_read_cases(read_actor, cases);
  // The first nine rows stop just before the repeated `scopes`. A generic parse has already
  // dropped the earlier of two equal members, so that row would be read here instead of refused. A
  // row added above it means changing the 9.
  expect_read_cases(via_generic_value(actor_from_json_value), std::span(cases).first(9));
}

TEST(ReadActor, NullsReadAsAbsent) {
  // `Actor` keeps absence as nullopt, not as an empty string or list, so all three spellings below
  // must give this same value.
  const Actor expected{"agent", "agtc_1", std::nullopt, std::nullopt};
  for (std::string_view text :
       {R"({"type":"agent","id":"agtc_1","topic_id":null,"scopes":null})",
        R"({"type":"agent","id":"agtc_1"})", R"(["agent","agtc_1",null,null])"}) {
    auto actor = read_actor(text);
    ASSERT_TRUE(actor.ok()) << text;
    EXPECT_EQ(*actor, expected) << text;
  }
}

TEST(WriteActor, BytesAndRoundTrip) {
  struct Case {
    Actor actor;
    std::string_view bytes;
  };
  const Case cases[] = {
      {{"human", std::string(kUser), std::nullopt, std::nullopt},
       R"({"type":"human","id":"usr_0123456789abcdef0123456789abcdef"})"},
      {{"agent", std::string(kAgent), "topic_1",
        std::vector<std::string>{"event.ack", "topic.read"}},
       R"({"type":"agent","id":"agtc_0123456789abcdef0123456789abcdef","topic_id":"topic_1",)"
       R"("scopes":["event.ack","topic.read"]})"},
      {{"a\"\\\n\x01\xc3\xa9", "", "", std::vector<std::string>{}},
       "{\"type\":\"a\\\"\\\\\\n\\u0001\xc3\xa9\",\"id\":\"\",\"topic_id\":\"\",\"scopes\":[]}"},
  };
  for (const Case& c : cases) {
    auto written = write_actor(c.actor);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, c.bytes);
    // Reading the bytes back shows that the difference between an empty and an absent member
    // survives the round trip.
    auto back = read_actor(*written);
    ASSERT_TRUE(back.ok()) << *written;
    EXPECT_EQ(*back, c.actor);
  }
  // Byte 0xff never occurs in UTF-8, so the writer must return an error here instead of producing
  // text.
  EXPECT_FALSE(write_actor(Actor{"human", "\xff", std::nullopt, std::nullopt}).ok());
}

// Null is accepted for `revoked_at`, `expires_at` and `device`, but refused for `topic_id` and
// `scopes`, which may only be absent. `expires_at` needs a full date and time, so "2025-03-01"
// fails, while `revoked_at` takes any string. One malformed optional member, such as a device
// without an id, refuses the whole grant.
TEST(ReadGrant, Table) {
  const ReadCase cases[] = {
      {R"({"id":"agtc_1"})", true},
      {R"({"id":"agtc_1","name":"x"})", true},
      {R"({"id":null})", false},
      {R"({})", false},
      {R"({"id":"agtc_1","scopes":null})", false},
      {R"({"id":"agtc_1","topic_id":null})", false},
      {R"({"id":"agtc_1","scopes":["a"],"topic_id":"topic_1"})", true},
      {R"({"id":"agtc_1","revoked_at":"yesterday"})", true},  // kept as text
      {R"({"id":"agtc_1","revoked_at":null})", true},
      {R"({"id":"agtc_1","revoked_at":1})", false},
      {R"({"id":"agtc_1","expires_at":"2025-03-01T10:00:00Z"})", true},
      {R"({"id":"agtc_1","expires_at":"tomorrow"})", false},
      {R"({"id":"agtc_1","expires_at":"2025-03-01"})", false},
      {R"({"id":"agtc_1","expires_at":null})", true},
      {R"({"id":"agtc_1","device":{"id":"dev_1"}})", true},
      {R"({"id":"agtc_1","device":["dev_1"]})", true},
      {R"({"id":"agtc_1","device":{}})", false},
      {R"({"id":"agtc_1","device":null})", true},
      {R"({"id":"agtc_1","device":"dev_1"})", false},
      {R"({"id":"agtc_1","id":"agtc_2"})", false},
      {R"(["agtc_1",null,null,"",[],null])", true},
      {R"(["agtc_1",null,null,"",[]])", false},  // "device" is not defaulted
      {R"(["agtc_1"])", false},
      {R"(["agtc_1",null,null,"",[],null,1])", false},
  };
  expect_read_cases(read_grant, cases);
}

TEST(ReadGrant, Values) {
  auto bare = read_grant(R"({"id":"agtc_1"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(*bare, (Grant{"agtc_1", std::nullopt, std::nullopt, "", {}, std::nullopt}));
  auto full = read_grant(
      R"({"id":"agtc_1","revoked_at":"yesterday","expires_at":"2025-03-01T10:00:00+02:00",)"
      R"("topic_id":"topic_1","scopes":["b","a"],"device":{"id":"dev_1","kind":"x"}})");
  ASSERT_TRUE(full.ok());
  // 10:00 at offset +02:00 is 08:00 UTC, so the two timestamps must compare equal. The scopes keep
  // the order they were sent in, and the device's unknown `kind` is dropped.
  EXPECT_EQ(*full, (Grant{"agtc_1",
                          "yesterday",
                          parse_rfc3339("2025-03-01T08:00:00Z"),
                          "topic_1",
                          {"b", "a"},
                          GrantDevice{"dev_1"}}));
}

// With a single required member, the array form has exactly one element: both [] and a second
// element are refused.
TEST(ReadGrantDevice, Table) {
  const ReadCase cases[] = {
      {R"({"id":"dev_1"})", true},
      {R"({"id":"dev_1","x":1})", true},
      {R"({})", false},
      {R"({"id":null})", false},
      {R"(["dev_1"])", true},
      {R"(["dev_1",1])", false},
      {R"([])", false},
      {R"({"id":"dev_1","id":"dev_2"})", false},
      {R"({"id":"not-a-dev"})", true},  // checked by callers
  };
  expect_read_cases(read_grant_device, cases);
}

// `next_cursor` has a default, so it may be absent or left off the end of the array, but not null.
// The second item in one row has no id, and that alone refuses the page: no shortened list is
// returned.
TEST(ReadGrantPage, Table) {
  const ReadCase cases[] = {
      {R"({"items":[],"has_more":false})", true},
      {R"({"items":[{"id":"agtc_1"},{"id":"agtc_2"}],"has_more":true,"next_cursor":"c"})", true},
      {R"({"items":[],"has_more":false,"next_cursor":null})", false},
      {R"({"items":[]})", false},
      {R"({"items":[],"has_more":null})", false},
      {R"({"has_more":false})", false},
      {R"({"items":null,"has_more":false})", false},
      {R"({"items":[{"id":"agtc_1"},{"name":"x"}],"has_more":false})", false},
      {R"({"items":[["agtc_1",null,null,"",[],null]],"has_more":false})", true},
      {R"({"items":[],"has_more":false,"other":{}})", true},
      {R"([[],false])", true},
      {R"([[],false,"c"])", true},
      {R"([[]])", false},
      {R"([[],false,"c",1])", false},
  };
  expect_read_cases(read_grant_page, cases);
  // A page that claims more items but names no cursor is still read. The reader doesn't tie the
  // two members together, so whoever follows the pages has to handle an empty cursor.
  auto page = read_grant_page(R"({"items":[{"id":"agtc_1"}],"has_more":true})");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->items.size(), 1u);
  EXPECT_TRUE(page->has_more);
  EXPECT_EQ(page->next_cursor, "");
}

// All four members are required, in either form. `expires_at` must be a timestamp string; a number
// is refused.
TEST(ReadTicket, Table) {
  const ReadCase cases[] = {
      {R"({"url":"wss://a/rt","token":"t","channel":"user:usr_1","expires_at":"2025-03-01T10:00:00Z"})",
       true},
      {R"({"token":"t","channel":"c","expires_at":"2025-03-01T10:00:00Z"})", false},
      {R"({"url":"u","channel":"c","expires_at":"2025-03-01T10:00:00Z"})", false},
      {R"({"url":"u","token":"t","expires_at":"2025-03-01T10:00:00Z"})", false},
      {R"({"url":"u","token":"t","channel":"c"})", false},
      {R"({"url":"u","token":null,"channel":"c","expires_at":"2025-03-01T10:00:00Z"})", false},
      {R"({"url":"u","token":"t","channel":"c","expires_at":"soon"})", false},
      {R"({"url":"u","token":"t","channel":"c","expires_at":1740823200})", false},
      {R"(["u","t","c","2025-03-01T10:00:00Z"])", true},
      {R"(["u","t","c"])", false},
  };
  expect_read_cases(read_ticket, cases);
  auto ticket = read_ticket(
      R"({"url":"u","token":"t","channel":"c","expires_at":"2025-03-01T10:00:00+02:00"})");
  ASSERT_TRUE(ticket.ok());
  // The offset is applied on reading: 10:00+02:00 equals 08:00Z.
  EXPECT_EQ(ticket->expires_at, *parse_rfc3339("2025-03-01T08:00:00Z"));
}

}  // namespace
}  // namespace brackwen::records
