#include "runtime/projection/collection_sync.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/store_fixture.h"

namespace brackwen::projection {
namespace {

using testing::kConversation;
using testing::kTopic;
using Json = json::Json;

records::ChangesPage changes(std::size_t items, std::string cursor, bool has_more) {
  records::ChangesPage page;
  for (std::size_t i = 0; i < items; ++i) page.items.push_back({kTopic, json::JsonValue()});
  page.cursor = std::move(cursor);
  page.has_more = has_more;
  return page;
}

TEST(CheckChangesPage, Table) {
  struct Case {
    const char* name;
    records::ChangesPage page;
    std::string sent;
    bool ok;
  };
  const Case cases[] = {
      {"no cursor sent, head position", changes(0, "c1", false), "", true},
      {"no cursor sent, an item", changes(1, "c1", false), "", false},
      {"no cursor sent, more", changes(0, "c1", true), "", false},
      {"empty cursor back", changes(0, "", false), "c0", false},
      {"same cursor, nothing new", changes(0, "c0", false), "c0", true},
      {"same cursor with more", changes(0, "c0", true), "c0", false},
      {"same cursor with an item", changes(1, "c0", false), "c0", false},
      {"moved without visible changes", changes(0, "c1", false), "c0", true},
      {"moved, empty, yet more", changes(0, "c1", true), "c0", false},
      {"moved with items and more", changes(2, "c1", true), "c0", true},
      {"100 items", changes(100, "c1", false), "c0", true},
      {"101 items", changes(101, "c1", false), "c0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_changes_page(c.page, c.sent).ok(), c.ok);
  }
}

records::DirectoryPage directory(std::vector<Json> items, bool has_more, std::string next) {
  records::DirectoryPage page;
  for (Json& item : items) page.items.emplace_back(std::move(item));
  page.has_more = has_more;
  page.next_cursor = std::move(next);
  return page;
}

Json topic(bool participant) { return {{"id", kTopic}, {"participant", participant}}; }

TEST(AddDirectoryPage, Table) {
  struct Case {
    const char* name;
    CatalogKind kind;
    records::DirectoryPage page;
    bool ok;
    std::size_t listed;
  };
  std::vector<Json> many(101, Json{{"id", kConversation}});
  const Case cases[] = {
      {"a visible Topic", CatalogKind::kTopics, directory({topic(true)}, false, ""), true, 1},
      {"a Topic not taken part in", CatalogKind::kTopics, directory({topic(false)}, false, ""),
       true, 0},
      {"an item that is a string", CatalogKind::kTopics, directory({Json("x")}, false, ""), false,
       0},
      {"an id that is a number", CatalogKind::kTopics, directory({Json{{"id", 1}}}, false, ""),
       false, 0},
      {"a null item", CatalogKind::kTopics, directory({Json()}, false, ""), false, 0},
      {"an id of another kind", CatalogKind::kTopics,
       directory({Json{{"id", kConversation}}}, false, ""), false, 0},
      {"more without a next cursor", CatalogKind::kTopics, directory({topic(true)}, true, ""),
       false, 0},
      {"more without items", CatalogKind::kTopics, directory({}, true, "n1"), false, 0},
      {"a repeated next cursor", CatalogKind::kTopics, directory({topic(true)}, true, "seen"),
       false, 0},
      {"more", CatalogKind::kTopics, directory({topic(true)}, true, "n1"), true, 1},
      {"101 items", CatalogKind::kConversations, directory(many, false, ""), false, 0},
      {"one id twice keeps one entry", CatalogKind::kConversations,
       directory({Json{{"id", kConversation}}, Json{{"id", kConversation}, {"x", 1}}}, false, ""),
       true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> seen{"seen"};
    std::map<std::string, CatalogRecord> listing;
    EXPECT_EQ(add_directory_page(c.kind, c.page, seen, listing).ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(listing.size(), c.listed);
    }
  }
}

}  // namespace
}  // namespace brackwen::projection
