/*
 * Runs the record readers over small JSON inputs, mostly through one sample record whose fields
 * cover the four presence marks. Text goes through `read_json_text` to a tolerant or a strict
 * reader, and both end in `read_sample_with`, where `read_record` fills a local record. Some tests
 * instead hand those readers a value from the library's own parse, which has already folded
 * repeated names, so the choice of entry point decides what a repeated member does. The remaining
 * tests cover the place named in errors, the generic parse, and copies and moves of `JsonValue`.
 */
#include "local-ipc/json/json_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/token_fixtures.h"

namespace brackwen::json {
namespace {

// A record with one field of each kind and mark.
struct Sample {
  std::string id;                            // required text
  std::optional<std::string> note;           // optional text
  std::string label;                         // defaulted text
  // The initial values of the defaulted fields are what a record keeps when the member is absent;
  // `DefaultsAndAbsence` relies on them.
  bool flag = false;                         // defaulted boolean
  std::uint64_t count = 0;                   // defaulted unsigned
  std::int64_t delta = 0;                    // defaulted signed
  std::optional<Timestamp> at;               // optional and defaulted timestamp
  std::optional<JsonValue> extra;            // optional and defaulted JSON value
  std::vector<std::string> tags;             // defaulted list of text
  std::map<std::string, std::string> names;  // defaulted map of text
};

// Both strictness levels and the named-only test share this one field table, so their results
// differ only through `rules`.
Result<Sample, Error> read_sample_with(const Json& value, const RecordRules& rules) {
  Sample s;
  // The order here is the positional form: "id" is element 0 and "names" element 9. As "note" is
  // optional but not defaulted, the shortest array accepted has two elements, such as
  // `["a",null]`. Each `into` holds a reference to a field of `s`, so the table must not outlive
  // it.
  const Field fields[] = {
      {"id", Presence::kRequired, into(s.id, read_text)},
      {"note", Presence::kOptional, into(s.note, read_text)},
      {"label", Presence::kDefaulted, into(s.label, read_text)},
      {"flag", Presence::kDefaulted, into(s.flag, read_bool)},
      {"count", Presence::kDefaulted, into(s.count, read_u64)},
      {"delta", Presence::kDefaulted, into(s.delta, read_i64)},
      {"at", Presence::kOptionalDefaulted, into(s.at, read_timestamp)},
      {"extra", Presence::kOptionalDefaulted, into(s.extra, read_json_value)},
      {"tags", Presence::kDefaulted, into(s.tags, list_of(read_text))},
      {"names", Presence::kDefaulted, into(s.names, map_of(read_text))},
  };
  BRACKWEN_TRY(read_record(value, rules, fields));
  return s;
}

// `read_json_text` calls its reader with the value alone, so the rules are fixed in a function of
// one argument.
Result<Sample, Error> read_tolerant(const Json& value) {
  return read_sample_with(value, kTolerantRecord);
}
Result<Sample, Error> read_strict(const Json& value) {
  return read_sample_with(value, kStrictRecord);
}

// The parsed document lives only until `read_json_text` returns; the sample can outlive it because
// its fields own their text and values.
Result<Sample, Error> tolerant_text(std::string_view text) {
  return read_json_text(text, read_tolerant);
}
Result<Sample, Error> strict_text(std::string_view text) {
  return read_json_text(text, read_strict);
}

// A depth of 2 gives `[[]]`: the innermost array is empty, so `depth` is exactly the number of
// levels added. A depth of 0 gives no JSON value at all.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Each text is read under both strictness levels. They disagree only in the rows whose sole oddity
// is a well-formed undeclared member; strict reading accepts nothing here that tolerant reading
// refuses.
TEST(ReadRecord, AcceptsAndRefusesFromText) {
  struct Case {
    // Holds a `std::string` because the last rows contain a NUL byte: built with an explicit
    // length they keep what follows it, where a plain literal would be cut short.
    std::string text;
    bool tolerant_ok;
    bool strict_ok;
  };
  // The number rows sit on the edges of the ranges: 18446744073709551615 is the largest unsigned
  // 64-bit value and one more is refused, while 9223372036854775808 would fit unsigned but is one
  // past the signed maximum. The full positional row has ten elements, one for each field, so an
  // eleventh has no field to go to.
  const Case cases[] = {
      {R"({"id":"a"})", true, true},
      {R"({"id":""})", true, true},
      {R"({"id":"a","id":"b"})", false, false},  // declared name repeated
      {R"({"id":"a","note":null,"note":"x"})", false, false},
      {R"({"id":"a","x":1})", true, false},
      {R"({"id":"a","x":1,"x":2})", true, false},  // undeclared name repeated
      {R"({"id":"a","x":[1,{"y":null}]})", true, false},
      {R"({"id":"a","x":[1,{"y":nul}]})", false, false},  // skipped, but still well-formed
      {R"({"id":"a","x":"\ud800"})", false, false},       // lone surrogate
      {"{\"id\":\"a\",\"x\":\"\xff\"}", false, false},    // not UTF-8
      {R"({"ID":"a"})", false, false},                    // names compared exactly
      {R"({})", false, false},
      {R"({"id":null})", false, false},
      {R"({"id":1})", false, false},
      {R"({"id":true})", false, false},
      {R"({"id":"a","note":null})", true, true},
      {R"({"id":"a","label":null})", false, false},  // defaulted, not optional
      {R"({"id":"a","flag":1})", false, false},
      {R"({"id":"a","flag":"true"})", false, false},
      {R"({"id":"a","count":1.0})", false, false},
      {R"({"id":"a","count":1e0})", false, false},
      {R"({"id":"a","count":-1})", false, false},
      {R"({"id":"a","count":"1"})", false, false},
      {R"({"id":"a","count":18446744073709551615})", true, true},
      {R"({"id":"a","count":18446744073709551616})", false, false},
      {R"({"id":"a","delta":-9223372036854775808})", true, true},
      {R"({"id":"a","delta":9223372036854775808})", false, false},
      {R"({"id":"a","at":"2025-03-01"})", false, false},
      {R"({"id":"a","at":null})", true, true},
      {R"({"id":"a","tags":null})", false, false},
      {R"({"id":"a","tags":["x",1]})", false, false},
      {R"({"id":"a","tags":"x"})", false, false},
      {R"({"id":"a","names":["x"]})", false, false},
      {R"({"id":"a","names":{"k":"1","k":"2"}})", true, true},  // map: later value wins
      {R"({"id":"a","extra":null})", true, true},
      {R"(["a",null])", true, true},
      {R"(["a"])", false, false},  // "note" is optional but not defaulted
      {R"(["a",null,"l",true,1,-1,null,null,[],{}])", true, true},
      {R"(["a",null,"l",true,1,-1,null,null,[],{},null])", false, false},  // one too many
      {R"([null,null])", false, false},
      {R"("a")", false, false},
      {R"(1)", false, false},
      {R"(null)", false, false},
      {" \t\r\n{\"id\":\"a\"} \t\r\n", true, true},
      {R"({"id":"a"} {})", false, false},
      {R"({"id":"a"},)", false, false},
      {"\xEF\xBB\xBF{\"id\":\"a\"}", false, false},  // byte order mark
      {"", false, false},
      {" ", false, false},
      {R"({"id":"a",})", false, false},
      {std::string("{\"id\":\"a\"}\0", 11), false, false},  // the parser's end mark
      {std::string("{\"id\":\"a\"}\0{}", 13), false, false},
      {std::string("{\"id\":\"a\0\"}", 11), false, false},
  };
  // The checks do not stop at a failure, so one run reports all the rows that break, each with its
  // text.
  for (const Case& c : cases) {
    EXPECT_EQ(tolerant_text(c.text).ok(), c.tolerant_ok) << "tolerant: " << c.text;
    EXPECT_EQ(strict_text(c.text).ok(), c.strict_ok) << "strict: " << c.text;
  }
}

TEST(ReadRecord, DefaultsAndAbsence) {
  auto s = tolerant_text(R"({"id":"a","note":null})");
  // Must end the test on failure, since the lines below reach into the value through `s->`.
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->id, "a");
  EXPECT_FALSE(s->note.has_value());
  EXPECT_EQ(s->label, "");
  EXPECT_FALSE(s->flag);
  EXPECT_EQ(s->count, 0u);
  EXPECT_FALSE(s->at.has_value());
  EXPECT_FALSE(s->extra.has_value());
  EXPECT_TRUE(s->tags.empty());
}

TEST(ReadRecord, ValuesAsSent) {
  auto s =
      tolerant_text(R"({"id":" A\u00e9 ","note":"","label":"l","flag":true,"count":7,"delta":-1,)"
                    R"("at":"2025-03-01T10:00:00+02:00","extra":{"name":5},"tags":["x","y"],)"
                    R"("names":{"k":"1","j":"3","k":"2"}})");
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->id, " A\xc3\xa9 ");
  // An empty string counts as present: an absent optional would not compare equal to "".
  EXPECT_EQ(s->note, "");
  EXPECT_TRUE(s->flag);
  EXPECT_EQ(s->count, 7u);
  EXPECT_EQ(s->delta, -1);
  // 10:00 at offset +02:00 is 08:00 in UTC, so the two spellings must compare equal as the same
  // moment.
  EXPECT_EQ(s->at, parse_rfc3339("2025-03-01T08:00:00Z"));
  ASSERT_TRUE(s->extra.has_value());
  EXPECT_EQ(s->extra->get(), Json::parse(R"({"name":5})"));
  EXPECT_EQ(s->tags, (std::vector<std::string>{"x", "y"}));
  // "k" is sent as "1" and then "2"; `members_read_by` overwrites the earlier entry, so "2" stays.
  // Free map names may repeat, unlike declared members.
  EXPECT_EQ(s->names, (std::map<std::string, std::string>{{"j", "3"}, {"k", "2"}}));
}

TEST(ReadRecord, PositionalFormReadsLikeNamedForm) {
  // The null holds the place of "note", so that "l" lands on "label". The five fields after
  // "count" are left off the end, which their marks allow.
  auto positional = tolerant_text(R"(["a",null,"l",true,3])");
  auto named = tolerant_text(R"({"id":"a","label":"l","flag":true,"count":3})");
  ASSERT_TRUE(positional.ok()) << positional.error().message;
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(positional->id, named->id);
  EXPECT_EQ(positional->label, named->label);
  EXPECT_EQ(positional->flag, named->flag);
  EXPECT_EQ(positional->count, named->count);
}

TEST(ReadRecord, NamedOnlyRecordRefusesArray) {
  // The same array is accepted under `kTolerantRecord`, so the refusal below comes from
  // `positional` alone.
  const RecordRules named_only{Strictness::kTolerant, /*positional=*/false};
  EXPECT_FALSE(read_json_text(R"(["a",null])", [&](const Json& v) {
                 return read_sample_with(v, named_only);
               }).ok());
  EXPECT_TRUE(read_json_text(R"({"id":"a"})", [&](const Json& v) {
                return read_sample_with(v, named_only);
              }).ok());
}

TEST(ReadRecord, RepeatedNameFailsFromTextButKeepsLastFromGenericValue) {
  // The document parse keeps both occurrences, which lets `read_record` see and refuse the second
  // "id".
  EXPECT_FALSE(tolerant_text(R"({"id": "a", "id": "b"})").ok());
  // A generic parse keeps the last value, so the record never sees the repeat.
  auto s = read_tolerant(Json::parse(R"({"id": "a", "id": "b"})"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->id, "b");
}

TEST(ReadRecord, FromGenericValue) {
  EXPECT_TRUE(read_tolerant(Json::parse(R"({"id":"a","x":1})")).ok());
  EXPECT_FALSE(read_strict(Json::parse(R"({"id":"a","x":1})")).ok());
  // The library stores 1.0 as a floating-point value, so the integer reader refuses it on this
  // route as it does from text.
  EXPECT_FALSE(read_tolerant(Json::parse(R"({"id":"a","count":1.0})")).ok());
  EXPECT_FALSE(read_tolerant(Json::parse(R"("a")")).ok());
  // Integers built in memory may hold either signedness.
  Json value = {{"id", "a"}, {"count", std::int64_t{5}}, {"delta", std::uint64_t{6}}};
  auto s = read_tolerant(value);
  ASSERT_TRUE(s.ok());
  // "count" was stored signed and "delta" unsigned; the readers go by whether the number fits, not
  // by how it is stored.
  EXPECT_EQ(s->count, 5u);
  EXPECT_EQ(s->delta, 6);
}

TEST(ReadRecord, UndeclaredMembersCanBeHandedOn) {
  std::vector<std::string> names;
  std::string id;
  const Field fields[] = {{"id", Presence::kRequired, into(id, read_text)}};
  auto done = read_json_text(R"({"b":1,"id":"a","c":2,"b":3})", [&](const Json& v) {
    // Called only for names missing from `fields`, in text order and once per occurrence, so "b"
    // comes twice and "id" not at all.
    return read_record(v, kTolerantRecord, fields, [&](std::string_view name, const Json&) {
      // The name is only a view, and the document is gone once `read_json_text` returns, so the
      // list keeps its own copies.
      names.emplace_back(name);
      return Result<void, Error>{};
    });
  });
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c", "b"}));
}

TEST(ReadRecord, NestingLimitAppliesToDeclaredValuesOnly) {
  // The record is level 1, so "extra" may open 126 more levels.
  EXPECT_TRUE(tolerant_text(R"({"id":"a","extra":)" + nested_arrays(126) + "}").ok());
  // One level for the record and 127 for the arrays make 128, one past `kMaxNesting`.
  EXPECT_FALSE(tolerant_text(R"({"id":"a","extra":)" + nested_arrays(127) + "}").ok());
  EXPECT_FALSE(tolerant_text(R"({"id":"a","tags":)" + nested_arrays(127) + "}").ok());
  // Skipped members may nest without limit, and are skipped without recursion.
  EXPECT_TRUE(tolerant_text(R"({"id":"a","x":)" + nested_arrays(200) + "}").ok());
  // The deep member stands before "id", so the reader must also find its way past it to the
  // declared field.
  EXPECT_TRUE(tolerant_text(R"({"x":)" + nested_arrays(1'000'000) + R"(,"id":"a"})").ok());
  // ... but must still be well-formed.
  EXPECT_FALSE(tolerant_text(R"({"id":"a","x":)" + std::string(200, '[') + "}").ok());
  // A record nested too deep fails like any other value.
  EXPECT_FALSE(read_json_text(nested_arrays(128), read_tolerant).ok());
}

TEST(ReadRecord, ErrorNamesThePlaceButNotTheValue) {
  auto s = tolerant_text(R"({"id":"a","tags":["x",1]})");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, kReadErrorCode);
  // Indexes count from zero: the number 1 is the second element of "tags", hence `tags[1]`.
  EXPECT_NE(s.error().message.find("tags[1]"), std::string::npos) << s.error().message;

  // The text breaks off inside the string, so the error arises in the parse, before any field
  // reader runs.
  auto broken = tolerant_text(R"({"id":")" + ipc::fixtures::agent_token("secretsecret"));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message.find("secret"), std::string::npos) << broken.error().message;
  // Here the string is closed, but the raw line feed inside it is not allowed in JSON; the message
  // must not quote the text around it.
  auto control =
      tolerant_text(R"({"id":")" + ipc::fixtures::agent_token("secret\nsecret") + R"("})");
  ASSERT_FALSE(control.ok());
  EXPECT_EQ(control.error().message.find("secret"), std::string::npos) << control.error().message;
}

// Places are added from the inside out, as a failing read returns through its enclosing records:
// "owner", then "[0].owner", then "entries[0].owner". An index joins without a dot before it.
TEST(ReadRecord, PathJoinsMembersAndIndexes) {
  Error e =
      at_member(at_member(at_index(at_member(read_error("bad"), "owner"), 0), "entries"), "top");
  EXPECT_EQ(e.message, "bad (at top.entries[0].owner)");
}

TEST(ReadJsonValue, FoldsRepeatedNamesAsAGenericParseDoes) {
  auto s = tolerant_text(R"({"id":"a","extra":{"k":1,"j":[{"x":1,"x":2}],"k":3}})");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->extra.has_value());
  // "k" keeps its first place but takes the later value 3, and the repeat inside the nested array
  // is folded too, so folding has to reach all levels.
  EXPECT_EQ(s->extra->get().dump(), R"({"k":3,"j":[{"x":2}]})");

  // Large objects take the indexed path; same outcome.
  std::string big = R"({"id":"a","extra":{)";
  // Each member ends in a comma so that the second "m5" can follow: 101 members in the text, 100
  // after folding.
  for (int i = 0; i < 100; ++i) big += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += R"("m5":"last"}})";
  auto b = tolerant_text(big);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->extra->get().size(), 100u);
  EXPECT_EQ(b->extra->get()["m5"], "last");
  EXPECT_EQ(b->extra->get().begin().key(), "m0");
}

TEST(ParseJsonValue, GenericParseFoldsRepeatsAndLimitsEveryLevel) {
  auto value = parse_json_value(R"({"id": "a", "id": "b"})");
  ASSERT_TRUE(value.ok());
  auto s = read_tolerant(value->get());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->id, "b");
  // Skipped members count here: the parse does not know what will be read.
  EXPECT_TRUE(parse_json_value(R"({"id":"a","x":)" + nested_arrays(126) + "}").ok());
  // The document route accepts 200 levels in a skipped member; here the limit holds for the whole
  // input.
  EXPECT_FALSE(parse_json_value(R"({"id":"a","x":)" + nested_arrays(200) + "}").ok());
  EXPECT_FALSE(parse_json_value(R"({"id":"a"} {})").ok());
  // A lone null is a successful parse that holds null, not an error.
  EXPECT_TRUE(parse_json_value(" null ").ok());
}

TEST(ReadJsonValue, CopyIsIndependentAndMoveLeavesNull) {
  JsonValue a(Json::parse(R"({"k":1})"));
  JsonValue b = a;
  // Changing the copy must not reach `a`, so copying has to duplicate the held value rather than
  // share it.
  b.get()["k"] = 2;
  EXPECT_EQ(a.get()["k"], 1);
  JsonValue c = std::move(a);
  // A moved-from value still holds a readable null, so `get()` stays usable on it; the lint mark
  // is there because the test reads it on purpose.
  EXPECT_TRUE(a.get().is_null());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.get()["k"], 1);
}

}  // namespace
}  // namespace brackwen::json
