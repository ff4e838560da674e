/*
 * Checks which history replies are accepted and what the accepted ones contain. Tables of JSON
 * texts cover missing, null, mistyped, repeated and surplus members in both the named and the
 * positional form, and separate checks compare the resulting structs. Readers that take text are
 * called directly; those that take a parsed value are first wrapped by a helper so that they can
 * run on the same kind of table.
 */
#include "runtime/records/history.h"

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

// Holds just the required members of a thread, so the two defaulted ones, "history_revision" and
// "previous_cursor", are left out.
constexpr std::string_view kThread =
    R"({"kind":"topic","id":"topic_1","conversation_id":"conv_1","sync_cursor":"s","items":[]})";
constexpr std::string_view kCheckpoint =
    R"({"conversation_id":"conv_1","last_sequence":7,"sync_cursor":"s"})";

// Puts one thread into an otherwise empty reply, so a refusal in the table comes from the thread
// itself.
std::string recent_with_thread(std::string_view thread) {
  return R"({"threads":[)" + std::string(thread) + "]}";
}

// The two forms treat optional members differently: `{}` reads, but `[]` and `[null]` do not,
// because an array has to give both places, if need be as null. An unknown name such as "cursor"
// is ignored, while a third array element is refused, as is a repeated "threads". A bad checkpoint
// or thread inside the reply makes the whole reply fail.
TEST(ReadRecent, Table) {
  const ReadCase cases[] = {
      {R"({})", true},
      {R"({"threads":null,"checkpoints":null})", true},
      {R"([null,null])", true},
      {R"([])", false},
      {R"([null])", false},
      {R"([null,null,null])", false},
      {R"({"checkpoints":[]})", false},
      {R"({"checkpoints":{}})", true},
      {R"({"checkpoints":"x"})", false},
      {R"({"threads":{}})", false},
      {R"({"threads":[],"threads":[]})", false},
      {R"({"threads":[],"cursor":"x"})", true},
      {std::string(R"({"checkpoints":{"conv_1":)") + std::string(kCheckpoint) + "}}", true},
      {R"({"checkpoints":{"conv_1":{"conversation_id":"conv_1","sync_cursor":"s"}}})", false},
      {R"({"checkpoints":{"conv_1":["c",0,7,"s"]}})", true},
      {R"({"checkpoints":{"conv_1":["c",0,7]}})", false},
      {recent_with_thread(kThread), true},
      {recent_with_thread(R"({"kind":"channel","id":"x","conversation_id":"y","sync_cursor":"s",)"
                          R"("items":[1,null,"m"]})"),
       true},  // the sync, not the reader, knows the words
      {recent_with_thread(R"({"kind":"topic","id":"t","conversation_id":"c","items":[]})"), false},
      {recent_with_thread(R"({"id":"t","conversation_id":"c","sync_cursor":"s","items":[]})"),
       false},
      {recent_with_thread(R"({"kind":"topic","id":"t","conversation_id":"c","sync_cursor":"s"})"),
       false},
      {recent_with_thread(R"({"kind":"topic","id":"t","conversation_id":null,"sync_cursor":"s",)"
                          R"("items":[]})"),
       false},
      {recent_with_thread(R"({"kind":"topic","id":"t","conversation_id":"c","sync_cursor":"s",)"
                          R"("items":[],"previous_cursor":null})"),
       false},
      {recent_with_thread(R"({"kind":"topic","id":"t","conversation_id":"c","sync_cursor":"s",)"
                          R"("items":[],"history_revision":1.5})"),
       false},
      {recent_with_thread(R"(["topic","t","c",0,"s","",[]])"), true},
      {recent_with_thread(R"(["topic","t","c",0,"s",""])"), false},  // "items" missing
      {recent_with_thread(R"(["topic","t","c",0,"s","",[],1])"), false},
  };
  expect_read_cases(read_recent, cases);
}

// "conv_1" appears twice with "topic_1" in between, so the later entry has to win by name and not
// by being next to the first. Its sequence goes from 1 to 5 and its cursor from "a" to "c".
TEST(ReadRecent, Values) {
  auto recent = read_recent(
      R"({"threads":[{"kind":"dm","id":"conv_1","conversation_id":"conv_1","sync_cursor":"s",)"
      R"("items":[{"message_id":"msg_1"}]}],)"
      R"("checkpoints":{"conv_1":{"conversation_id":"conv_1","last_sequence":1,"sync_cursor":"a"},)"
      R"("topic_1":{"conversation_id":"conv_2","last_sequence":-2,"sync_cursor":"b",)"
      R"("history_revision":3,"previous_cursor":"p"},)"
      R"("conv_1":{"conversation_id":"conv_1","last_sequence":5,"sync_cursor":"c"}}})");
  ASSERT_TRUE(recent.ok()) << recent.error().message;
  ASSERT_TRUE(recent->threads.has_value());
  ASSERT_EQ(recent->threads->size(), 1u);
  // Refers into `recent`, which has to stay alive and unchanged while the thread is checked.
  const RecentThread& thread = recent->threads->front();
  EXPECT_EQ(thread.history_revision, 0);
  EXPECT_EQ(thread.previous_cursor, "");
  ASSERT_EQ(thread.items.size(), 1u);
  // The message comes back as the JSON that was sent, without being reduced to known members.
  EXPECT_EQ(thread.items[0].get().dump(), R"({"message_id":"msg_1"})");
  ASSERT_TRUE(recent->checkpoints.has_value());
  // The room named twice keeps the later checkpoint.
  EXPECT_EQ(*recent->checkpoints, (std::map<std::string, Checkpoint>{
                                      {"conv_1", {"conv_1", 0, 5, "c", ""}},
                                      {"topic_1", {"conv_2", 3, -2, "b", "p"}},
                                  }));

  auto empty = read_recent("{}");
  ASSERT_TRUE(empty.ok());
  // Equal to a default `Recent`, so both optionals are empty rather than holding empty containers.
  EXPECT_EQ(*empty, Recent{});
}

// Sequence numbers must be written as integers: 7.0 is refused although its value is whole, and -7
// is accepted because the range is not checked at this level. In the positional form the fifth
// element may be left out, but a sixth is refused.
TEST(ReadCheckpoint, Table) {
  const ReadCase cases[] = {
      {std::string(kCheckpoint), true},
      {R"({"conversation_id":"c","sync_cursor":"s"})", false},
      {R"({"conversation_id":"c","last_sequence":7.0,"sync_cursor":"s"})", false},
      {R"({"conversation_id":"c","last_sequence":-7,"sync_cursor":"s"})", true},
      {R"({"conversation_id":"c","last_sequence":null,"sync_cursor":"s"})", false},
      {R"({"conversation_id":"c","last_sequence":7})", false},
      {R"({"last_sequence":7,"sync_cursor":"s"})", false},
      {R"({"conversation_id":"c","last_sequence":7,"sync_cursor":"s","history_revision":null})",
       false},
      {R"(["c",0,7,"s"])", true},
      {R"(["c",0,7,"s","p"])", true},
      {R"(["c",0,7,"s","p",1])", false},
  };
  // `read_checkpoint` takes a parsed value, so it is wrapped to accept the texts of the table.
  expect_read_cases(via_document(read_checkpoint), cases);
  auto checkpoint = read_json_text(kCheckpoint, read_checkpoint);
  ASSERT_TRUE(checkpoint.ok());
  EXPECT_EQ(*checkpoint, (Checkpoint{"conv_1", 0, 7, "s", ""}));
}

// A page needs just "items" and "sync_cursor". The other six may be missing but not null, and a
// flag given as 1 or a number given as "3" is refused. The elements of "items" are unrestricted:
// an object with nested content and a bare 2 both pass. The full positional form has eight
// elements, and a ninth is an error.
TEST(ReadHistoryPage, Table) {
  const ReadCase cases[] = {
      {R"({"items":[],"sync_cursor":"s"})", true},
      {R"({"items":[]})", false},
      {R"({"sync_cursor":"s"})", false},
      {R"({"items":[],"sync_cursor":"s","has_more":null})", false},
      {R"({"items":[],"sync_cursor":"s","previous_cursor":null})", false},
      {R"({"items":[],"sync_cursor":"s","next_cursor":null})", false},
      {R"({"items":[],"sync_cursor":"s","has_previous":1})", false},
      {R"({"items":[],"sync_cursor":"s","cleared_through_sequence":"3"})", false},
      {R"({"items":[],"sync_cursor":"s","message_deletion_revision":-1})", true},
      {R"({"items":[{"a":[{}]},2],"sync_cursor":"s","room":"x"})", true},
      {R"({"items":[],"sync_cursor":"s","sync_cursor":"t"})", false},
      {R"([[],"s"])", true},
      {R"([[],"s","p","n",true,true,1,2])", true},
      {R"([[],"s","p","n",true,true,1,2,3])", false},
      {R"([[]])", false},
  };
  expect_read_cases(read_history_page, cases);
  auto page = read_history_page(R"({"items":[],"sync_cursor":"s"})");
  ASSERT_TRUE(page.ok());
  HistoryPage expected;
  // The sync cursor is the one member set by hand; the comparison then proves that the defaulted
  // members kept their initial values.
  expected.sync_cursor = "s";
  EXPECT_EQ(*page, expected);
}

// All four members are required, so the array form has exactly four elements and even a trailing
// null is refused. The number `1e0` fails as a sequence because its exponent makes it a
// floating-point number in JSON parsing. Null and a bare string fail because they are neither an
// object nor an array.
TEST(MessageMetaFromJsonValue, Table) {
  const ReadCase cases[] = {
      {R"({"message_id":"msg_1","conversation_id":"conv_1","sequence":3,)"
       R"("created_at":"2025-03-01T10:00:00Z","body":"hi"})",
       true},
      {R"({"message_id":"msg_1","conversation_id":"conv_1","sequence":3})", false},
      {R"({"message_id":"msg_1","conversation_id":"conv_1","sequence":3,"created_at":null})",
       false},
      {R"({"message_id":"msg_1","conversation_id":"conv_1","sequence":3,"created_at":"now"})",
       false},
      {R"({"message_id":"msg_1","conversation_id":"conv_1","sequence":-1,)"
       R"("created_at":"2025-03-01T10:00:00Z"})",
       true},
      {R"({"message_id":"msg_1","conversation_id":"conv_1","sequence":1e0,)"
       R"("created_at":"2025-03-01T10:00:00Z"})",
       false},
      {R"({"message_id":1,"conversation_id":"conv_1","sequence":1,)"
       R"("created_at":"2025-03-01T10:00:00Z"})",
       false},
      {R"(["msg_1","conv_1",3,"2025-03-01T10:00:00Z"])", true},
      {R"(["msg_1","conv_1",3])", false},
      {R"(["msg_1","conv_1",3,"2025-03-01T10:00:00Z",null])", false},
      {R"(null)", false},
      {R"("msg_1")", false},
  };
  expect_read_cases(via_generic_value(message_meta_from_json_value), cases);
  // The time carries an offset: 10:00 at +02:00 is 08:00 UTC, and the result must equal the
  // timestamp parsed from that UTC text.
  auto meta = via_generic_value(message_meta_from_json_value)(
      R"(["msg_1","conv_1",-1,"2025-03-01T10:00:00+02:00"])");
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(*meta, (MessageMeta{"msg_1", "conv_1", -1, *parse_rfc3339("2025-03-01T08:00:00Z")}));
}

}  // namespace
}  // namespace brackwen::records
