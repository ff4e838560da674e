/*
 * Runs the two page checks, check_changes_page and add_directory_page, against tables of pages
 * built in memory by small helpers. Each row pairs one page with the verdict expected for it, and
 * a loop runs the rows one after another. The change feed check depends on the page and the cursor
 * sent, while the listing check also works on a set of seen cursors and a map of results that the
 * caller carries from page to page. The tests therefore set up both containers anew for each row.
 */
#include "runtime/projection/collection_sync.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/store_fixture.h"

namespace brackwen::projection {
namespace {

using testing::kConversation;
using testing::kTopic;
using Json = json::Json;

// The items share one id and carry a default JSON value, so the rows differ only in item count,
// cursor and has_more. The accepted row with 100 items also shows that an id repeated within a
// page is no reason to reject it.
records::ChangesPage changes(std::size_t items, std::string cursor, bool has_more) {
  records::ChangesPage page;
  for (std::size_t i = 0; i < items; ++i) page.items.push_back({kTopic, json::JsonValue()});
  page.cursor = std::move(cursor);
  page.has_more = has_more;
  return page;
}

// Without a cursor sent, a page may only report the head position: no items and nothing more. With
// one sent, an unchanged cursor must come with neither items nor more, and a moved cursor may come
// without items only if has_more is false.
TEST(CheckChangesPage, Table) {
  struct Case {
    const char* name;
    records::ChangesPage page;
    std::string sent;
    bool ok;
  };
  // The last two rows sit on both sides of kCatalogPageLimit: 100 items pass and 101 fail, though
  // the cursor has moved correctly in both.
  const Case cases[] = {
      {.name = "no cursor sent, head position",
       .page = changes(0, "c1", false),
       .sent = "",
       .ok = true},
      {.name = "no cursor sent, an item", .page = changes(1, "c1", false), .sent = "", .ok = false},
      {.name = "no cursor sent, more", .page = changes(0, "c1", true), .sent = "", .ok = false},
      {.name = "empty cursor back", .page = changes(0, "", false), .sent = "c0", .ok = false},
      {.name = "same cursor, nothing new",
       .page = changes(0, "c0", false),
       .sent = "c0",
       .ok = true},
      {.name = "same cursor with more", .page = changes(0, "c0", true), .sent = "c0", .ok = false},
      {.name = "same cursor with an item",
       .page = changes(1, "c0", false),
       .sent = "c0",
       .ok = false},
      {.name = "moved without visible changes",
       .page = changes(0, "c1", false),
       .sent = "c0",
       .ok = true},
      {.name = "moved, empty, yet more", .page = changes(0, "c1", true), .sent = "c0", .ok = false},
      {.name = "moved with items and more",
       .page = changes(2, "c1", true),
       .sent = "c0",
       .ok = true},
      {.name = "100 items", .page = changes(100, "c1", false), .sent = "c0", .ok = true},
      {.name = "101 items", .page = changes(101, "c1", false), .sent = "c0", .ok = false},
  };
  for (const Case& c : cases) {
    // The rows share one assertion, so the trace is what tells which of them failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_changes_page(c.page, c.sent).ok(), c.ok);
  }
}

// Takes raw JSON rather than typed records, which lets rows hold items of the wrong shape, such as
// a string or null.
records::DirectoryPage directory(std::vector<Json> items, bool has_more, std::string next) {
  records::DirectoryPage page;
  for (Json& item : items) page.items.emplace_back(std::move(item));
  page.has_more = has_more;
  page.next_cursor = std::move(next);
  return page;
}

// The participant flag decides visibility: with false the page still passes, but the Topic is left
// out of the listing.
Json topic(bool participant) { return {{"id", kTopic}, {"participant", participant}}; }

// An invisible item is skipped without failing the page, while a malformed one fails it even
// though nothing else is wrong.
TEST(AddDirectoryPage, Table) {
  struct Case {
    const char* name;
    CatalogKind kind;
    records::DirectoryPage page;
    bool ok;
    std::size_t listed;
  };
  // All 101 items have the same id and would fill a single map entry, so the row that uses them
  // shows that the limit counts the items of the page and not the entries of the listing.
  std::vector<Json> many(101, Json{{"id", kConversation}});
  const Case cases[] = {
      {.name = "a visible Topic",
       .kind = CatalogKind::kTopics,
       .page = directory({topic(true)}, false, ""),
       .ok = true,
       .listed = 1},
      {.name = "a Topic not taken part in",
       .kind = CatalogKind::kTopics,
       .page = directory({topic(false)}, false, ""),
       .ok = true,
       .listed = 0},
      {.name = "an item that is a string",
       .kind = CatalogKind::kTopics,
       .page = directory({Json("x")}, false, ""),
       .ok = false,
       .listed = 0},
      {.name = "an id that is a number",
       .kind = CatalogKind::kTopics,
       .page = directory({Json{{"id", 1}}}, false, ""),
       .ok = false,
       .listed = 0},
      {.name = "a null item",
       .kind = CatalogKind::kTopics,
       .page = directory({Json()}, false, ""),
       .ok = false,
       .listed = 0},
      {.name = "an id of another kind",
       .kind = CatalogKind::kTopics,
       .page = directory({Json{{"id", kConversation}}}, false, ""),
       .ok = false,
       .listed = 0},
      {.name = "more without a next cursor",
       .kind = CatalogKind::kTopics,
       .page = directory({topic(true)}, true, ""),
       .ok = false,
       .listed = 0},
      {.name = "more without items",
       .kind = CatalogKind::kTopics,
       .page = directory({}, true, "n1"),
       .ok = false,
       .listed = 0},
      {.name = "a repeated next cursor",
       .kind = CatalogKind::kTopics,
       .page = directory({topic(true)}, true, "seen"),
       .ok = false,
       .listed = 0},
      {.name = "more",
       .kind = CatalogKind::kTopics,
       .page = directory({topic(true)}, true, "n1"),
       .ok = true,
       .listed = 1},
      {.name = "101 items",
       .kind = CatalogKind::kConversations,
       .page = directory(many, false, ""),
       .ok = false,
       .listed = 0},
      {.name = "one id twice keeps one entry",
       .kind = CatalogKind::kConversations,
       .page = directory({Json{{"id", kConversation}}, Json{{"id", kConversation}, {"x", 1}}},
                         false, ""),
       .ok = true,
       .listed = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Preloaded with one cursor so that the row announcing "seen" looks like a service looping
    // back to an earlier page. A fresh set per row keeps the "n1" of one row from counting as a
    // repeat in another.
    std::set<std::string> seen{"seen"};
    std::map<std::string, CatalogRecord> listing;
    EXPECT_EQ(add_directory_page(c.kind, c.page, seen, listing).ok(), c.ok);
    // The size is compared only for accepted pages; what a rejected page leaves in the map is not
    // pinned down here.
    if (c.ok) {
      EXPECT_EQ(listing.size(), c.listed);
    }
  }
}

}  // namespace
}  // namespace brackwen::projection
