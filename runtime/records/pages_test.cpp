/*
 * Fixes which directory pages, changes pages and metadata are accepted, as objects and as arrays,
 * and then checks the values read. The tables pair a JSON text with whether it must read, and try
 * missing, null, wrongly typed, repeated and surplus members. Separate tests compare the fields of
 * accepted records, since the tables only give a yes or no.
 */
#include "runtime/records/pages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/json_test_support.h"

namespace brackwen::records {

using namespace json;
namespace {

using json::testing::expect_read_cases;
using json::testing::ReadCase;
using json::testing::via_document;
using json::testing::via_generic_value;

TEST(ReadDirectoryPage, Table) {
  // A known member given twice is refused, yet `total`, which the record does not know, may even
  // repeat. As an array, the trailing `next_cursor` may be left out, but `[[]]` lacks the required
  // `has_more`, and a fourth element has no field to go to.
  const ReadCase cases[] = {
      {R"({"items":[],"has_more":false})", true},
      {R"({"items":[]})", false},
      {R"({"has_more":false})", false},
      {R"({"items":[],"has_more":true,"next_cursor":null})", false},
      {R"({"items":[],"has_more":null})", false},
      {R"({"items":null,"has_more":false})", false},
      {R"({"items":{},"has_more":false})", false},
      {R"({"items":[1,"a",null,{}],"has_more":false})", true},
      {R"({"items":[],"has_more":"false"})", false},
      {R"({"items":[],"has_more":false,"next_cursor":7})", false},
      {R"({"items":[],"has_more":false,"has_more":true})", false},
      {R"({"items":[],"has_more":false,"total":3,"total":4})", true},
      {R"([[{"id":"x"}],true])", true},
      {R"([[],true,"c"])", true},
      {R"([[]])", false},
      {R"([[],true,"c",null])", false},
  };
  expect_read_cases(read_directory_page, cases);
}

TEST(ReadDirectoryPage, KeepsEntriesAsSent) {
  // An object, a number and a null must come back unchanged, as entries are not interpreted here.
  // The array stops after `true`, so `next_cursor` keeps its empty default.
  auto page = read_directory_page(R"([[{"id":"x","n":{"a":1}},1,null],true])");
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->items.size(), 3u);
  EXPECT_EQ(page->items[0].get().dump(), R"({"id":"x","n":{"a":1}})");
  EXPECT_EQ(page->items[1].get(), Json(1));
  EXPECT_TRUE(page->items[2].get().is_null());
  EXPECT_TRUE(page->has_more);
  EXPECT_EQ(page->next_cursor, "");
}

TEST(ReadChangesPage, Table) {
  // An entry's `value` must be present even when it is null: `{"id":"x","value":null}` and
  // `["x",null]` read, `{"id":"x"}` and `["x"]` do not. One bad entry fails the whole page.
  const ReadCase cases[] = {
      {R"({"items":[],"cursor":"c"})", true},
      {R"({"items":[],"cursor":"c","has_more":true})", true},
      {R"({"items":[],"has_more":true})", false},
      {R"({"items":[],"cursor":null})", false},
      {R"({"items":[],"cursor":"c","has_more":null})", false},
      {R"({"cursor":"c"})", false},
      {R"({"items":[{"id":"x","value":null}],"cursor":"c"})", true},
      {R"({"items":[{"id":"x","value":{"id":"x"}}],"cursor":"c"})", true},
      {R"({"items":[{"id":"x"}],"cursor":"c"})", false},
      {R"({"items":[{"value":1}],"cursor":"c"})", false},
      {R"({"items":[{"id":null,"value":1}],"cursor":"c"})", false},
      {R"({"items":[{"id":"x","value":1,"value":2}],"cursor":"c"})", false},
      {R"({"items":[["x",null]],"cursor":"c"})", true},
      {R"({"items":[["x"]],"cursor":"c"})", false},
      {R"({"items":[["x",1,2]],"cursor":"c"})", false},
      {R"([[],"c"])", true},
      {R"([[],"c",true])", true},
      {R"([[]])", false},
  };
  expect_read_cases(read_changes_page, cases);
  // `read_remote_item` takes a parsed value and not text, so it needs an adapter to run over the
  // same kind of table.
  expect_read_cases(
      via_document(read_remote_item),
      std::initializer_list<ReadCase>{
          {R"({"id":"x","value":null})", true}, {R"({"id":"x"})", false}, {R"("x")", false}});
}

TEST(ReadChangesPage, Values) {
  auto page = read_changes_page(
      R"({"items":[{"id":"a","value":null},{"id":"b","value":[1,{"k":true}]}],"cursor":"c"})");
  ASSERT_TRUE(page.ok());
  // The body leaves `has_more` out, so this checks the default and not a value read.
  EXPECT_FALSE(page->has_more);
  EXPECT_EQ(page->cursor, "c");
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].id, "a");
  EXPECT_TRUE(page->items[0].value.get().is_null());
  EXPECT_EQ(page->items[1].value.get().dump(), R"([1,{"k":true}])");
}

TEST(ReadMetadata, Table) {
  // All nine fields may be left out, so `{}` and `[]` both read and an array may stop early, but a
  // tenth element is refused. 9223372036854775807 is the largest signed 64-bit value, so one more
  // fails, and so does `1.0`, which is not written as an integer. A time must be text with a date,
  // a clock time and an offset; a number or a bare date fails.
  const ReadCase cases[] = {
      {R"({})", true},
      {R"([])", true},
      {R"(["topic_1","conv_1",true])", true},
      {R"(["a","b",true,"active",null,null,null,0,0])", true},
      {R"(["a","b",true,"active",null,null,null,0,0,null])", false},
      {R"({"last_sequence":null})", true},
      {R"({"last_message_at":null,"updated_at":null})", true},
      {R"({"cleared_through_sequence":null})", false},
      {R"({"message_deletion_revision":null})", false},
      {R"({"id":null})", false},
      {R"({"participant":null})", false},
      {R"({"participation_state":null})", false},
      {R"({"cleared_through_sequence":-1})", true},
      {R"({"last_sequence":9223372036854775807})", true},
      {R"({"last_sequence":9223372036854775808})", false},
      {R"({"last_sequence":1.0})", false},
      {R"({"participant":"true"})", false},
      {R"({"last_message_at":"2025-03-01T10:00:00+02:00"})", true},
      {R"({"last_message_at":1740823200})", false},
      {R"({"updated_at":"2025-03-01"})", false},
      {R"({"id":"a","id":"a"})", false},
      {R"({"id":"a","name":"anything","members":[1,2]})", true},
      {R"({"conversation_id":"topic_1"})", true},  // prefixes are the sync's to check
      {R"("a")", false},
      {R"(null)", false},
  };
  expect_read_cases(read_metadata, cases);
}

TEST(ReadMetadata, Values) {
  auto defaults = read_metadata("[]");
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(*defaults, Metadata{});

  auto three = read_metadata(R"(["topic_1","conv_1",true])");
  ASSERT_TRUE(three.ok());
  Metadata expected;
  expected.id = "topic_1";
  expected.conversation_id = "conv_1";
  expected.participant = true;
  EXPECT_EQ(*three, expected);

  auto full = read_metadata(
      R"({"id":"a","conversation_id":"conv_1","participant":true,"participation_state":"active",)"
      R"("last_message_at":"2025-03-01T10:00:00+02:00","updated_at":"2025-03-01T09:00:00Z",)"
      R"("last_sequence":-4,"message_deletion_revision":2,"cleared_through_sequence":-1})");
  ASSERT_TRUE(full.ok());
  // 10:00 at +02:00 is 08:00 UTC, so two spellings of one instant must compare equal.
  EXPECT_EQ(full->last_message_at, parse_rfc3339("2025-03-01T08:00:00Z"));
  EXPECT_EQ(full->updated_at, parse_rfc3339("2025-03-01T09:00:00Z"));
  EXPECT_EQ(full->last_sequence, -4);
  EXPECT_EQ(full->message_deletion_revision, 2);
  EXPECT_EQ(full->cleared_through_sequence, -1);
}

TEST(MetadataFromJsonValue, ReadsEntriesOfBothForms) {
  // The repeated `id` passes here although `read_metadata` refuses it in text. `[1]` fails because
  // the first position is `id`, which must be text.
  const ReadCase cases[] = {
      {R"({"id":"a","id":"b"})", true},  // a generic value holds the last one
      {R"(["a","b",true])", true},      {R"([1])", false}, {R"(5)", false}, {R"(null)", false},
  };
  expect_read_cases(via_generic_value(metadata_from_json_value), cases);
}

}  // namespace
}  // namespace brackwen::records
