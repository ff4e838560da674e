/*
 * Checks the presence view reader in two ways. A table of texts, parsed as state documents, pins
 * what is read and the messages for what is refused. Then views made by write_stored_view are read
 * back and compared with the values that went in.
 */
#include "worker/types/stored_view.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "local-ipc/json/struct_reader.h"
#include "testing/json_test_support.h"
#include "worker/types/stored_view_writer.h"

namespace brackwen::worker::view {
namespace {

// Dereferences the parse result unchecked, so the text must be a valid timestamp.
json::Timestamp view_time(std::string_view text) { return *json::parse_rfc3339(text); }

// A view file as the roster reads it.
const auto read_view_file = json::testing::via_state_document(optional_stored_view);

TEST(StoredViewReader, ReadsOrRefuses) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads, and `check` holds
    std::function<bool(const std::optional<StoredView>&)> check =
        [](const std::optional<StoredView>&) { return true; };
  };
  // Compares with a filled optional, so a null document would not pass as an empty view.
  const auto empty = [](const std::optional<StoredView>& v) { return v == StoredView{}; };
  // Numbers are judged by how they are written: 1e3 is refused for revision as floating point
  // 1000.0, though it is whole. A negative integer gives "invalid value", not "invalid type",
  // because only its range is wrong. Null is accepted for lastSeen and for the whole view, but not
  // for repo or online.
  const Case cases[] = {
      {"{}", "", empty},
      {" null \n", "", [](const std::optional<StoredView>& v) { return !v; }},
      {R"({"lastSeen":null,"deviceId":"dev_1","x":[{"a":[]},{}]})", "", empty},
      {R"(["a1","/r"])", "",
       [](const std::optional<StoredView>& v) {
         // The array stops after two elements, so the later fields keep their defaults.
         return v->id == "a1" && v->repo == "/r" && v->status.empty() && v->revision == 0;
       }},
      {R"({"revision":18446744073709551615,"online":true,"inboxReady":true})", "",
       [](const std::optional<StoredView>& v) {
         return v->revision == std::numeric_limits<std::uint64_t>::max() && v->online &&
                v->inbox_ready;
       }},
      {R"({"lastSeen":"2024-01-01T02:00:00+02:00"})", "",
       [](const std::optional<StoredView>& v) {
         // 02:00 at +02:00 is midnight UTC; the comparison is between instants, not spellings.
         return v->last_seen == view_time("2024-01-01T00:00:00Z");
       }},
      {R"({"lastSeen":"2024-01-01 00:00:00.5uTc"})", "",
       [](const std::optional<StoredView>& v) {
         // Covers the looser spellings at once: a space for the T, a fraction of a second, and
         // "utc" in mixed case for the Z.
         return v->last_seen == view_time("2024-01-01T00:00:00.5Z");
       }},
      {R"({"lastSeen":"yesterday"})", "expected RFC3339 timestamp"},
      {R"({"lastSeen":5})", "invalid type: integer `5`, expected a string"},
      {R"({"repo":null})", "invalid type: null, expected a string"},
      {R"({"online":null})", "invalid type: null, expected a boolean"},
      {R"({"revision":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"revision":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"revision":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"(["","","","","","","",false,false,"",null,"","",0,0])",
       "invalid length 15, expected fewer elements in array"},
      {R"("view")", "invalid type: string, expected struct StoredView"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto read = read_view_file(c.text);
    json::testing::expect_row(read, c.text, c.error, c.check);
  }
}

// Guards the agreement between write_stored_view and the reader: a key renamed on one side alone
// would come back as a default and fail a comparison.
TEST(StoredViewReader, ReadsWhatTheWorkerWrites) {
  // Supplies baseline, repo and revision. It must outlive the loop, because the writer is given a
  // pointer to its root.
  auto entry = json::parse_state_document(R"({"baseline":"b","repo":"/r","revision":7})");
  ASSERT_TRUE(entry.ok());
  // One pass without a last-seen time and one with it; the microsecond in the second shows that
  // the fraction survives the round trip.
  for (const auto& last_seen : {std::optional<json::Timestamp>(),
                                std::optional(view_time("2024-05-06T07:08:09.000001Z"))}) {
    auto written = write_stored_view({"a1", &entry->root(), "/s/worktree-a1", last_seen});
    ASSERT_TRUE(written.ok());
    auto read = read_view_file(*written);
    // Checks has_value as well, since a null document reads without error yet holds no view to
    // dereference.
    ASSERT_TRUE(read.ok() && read->has_value()) << *written;
    const StoredView& v = **read;
    EXPECT_EQ(v.id, "a1");
    EXPECT_EQ(v.repo, "/r");
    EXPECT_EQ(v.baseline, "b");
    EXPECT_EQ(v.workspace, "/s/worktree-a1");
    EXPECT_EQ(v.revision, 7u);
    EXPECT_EQ(v.last_seen, last_seen);
    // Status and both flags follow from last_seen alone: "connecting" and false without it,
    // "ready" and true with it.
    EXPECT_EQ(v.status, last_seen ? "ready" : "connecting");
    EXPECT_EQ(v.online, last_seen.has_value());
    EXPECT_EQ(v.inbox_ready, last_seen.has_value());
  }
}

}  // namespace
}  // namespace brackwen::worker::view
