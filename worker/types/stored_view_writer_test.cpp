/*
 * Checks the connecting and ready forms of the stored view by comparing whole strings, so a change
 * in key order, spacing or time format fails the test.
 */
#include "worker/types/stored_view_writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "local-ipc/json/json_writer.h"
#include "local-ipc/json/struct_reader.h"

namespace brackwen::worker::view {
namespace {

// Dereferences the parse result unchecked, so it takes valid timestamps only.
json::Timestamp written_time(std::string_view text) { return *json::parse_rfc3339(text); }

TEST(StoredViewWriter, BothFormsByteForByte) {
  // Entry values are copied as they stand, unknown members and all.
  auto entry = json::parse_state_document(
      R"({"baseline":{"branch":"main","z":1,"a":2},"id":"a1","repo":"/r\u0001","revision":18446744073709551615})");
  ASSERT_TRUE(entry.ok());
  auto negative = json::parse_state_document(R"({"repo":"/r","baseline":"b","revision":-4})");
  ASSERT_TRUE(negative.ok());
  struct Case {
    const json::Json* entry;
    std::optional<json::Timestamp> last_seen;
    std::string expected;
  };
  // The rows hold pointers into the two parsed documents, which must outlive the loop. The first
  // row carries the largest 64-bit unsigned revision and shows nested keys sorted: branch, z, a
  // becomes a, branch, z. The others turn revision -4 into 0 and write times in UTC with no, three
  // or six fraction digits: .5 becomes .500, and 09:08:09.000001+02:00 becomes 07:08:09.000001Z.
  const Case cases[] = {
      {&entry->root(), std::nullopt,
       R"({"baseline":{"a":2,"branch":"main","z":1},"id":"a1","online":false,"repo":"/r\u0001",)"
       R"("revision":18446744073709551615,"status":"connecting","workspace":"/s/a1"})"},
      {&negative->root(), written_time("2024-05-06T07:08:09Z"),
       R"({"baseline":"b","id":"a1","inboxReady":true,"lastSeen":"2024-05-06T07:08:09Z",)"
       R"("online":true,"repo":"/r","revision":0,"status":"ready","workspace":"/s/a1"})"},
      {&negative->root(), written_time("2024-05-06T07:08:09.5+00:00"),
       R"({"baseline":"b","id":"a1","inboxReady":true,"lastSeen":"2024-05-06T07:08:09.500Z",)"
       R"("online":true,"repo":"/r","revision":0,"status":"ready","workspace":"/s/a1"})"},
      {&negative->root(), written_time("2024-05-06T09:08:09.000001+02:00"),
       R"({"baseline":"b","id":"a1","inboxReady":true,"lastSeen":"2024-05-06T07:08:09.000001Z",)"
       R"("online":true,"repo":"/r","revision":0,"status":"ready","workspace":"/s/a1"})"},
  };
  for (const Case& c : cases) {
    auto written = write_stored_view({"a1", c.entry, "/s/a1", c.last_seen});
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, c.expected);
  }
}

}  // namespace
}  // namespace brackwen::worker::view
