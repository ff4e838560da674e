/*
 * Runs small JSON texts through `parse_state_document` and then `legacy_workspace_from_value`,
 * comparing "ok" or the message of the step that refused. A last part looks at the record itself,
 * to tell an empty map from a null one.
 */
#include "worker/types/legacy_workspace.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "local-ipc/json/struct_reader.h"

namespace brackwen::worker::management {
namespace {

TEST(LegacyWorkspace, Table) {
  struct Case {
    std::string text;
    std::string expected;  // "ok" or the reading error
  };
  // Members outside the six rows, such as `completed`, are passed over. An array must have exactly
  // six elements, so five nulls are too few and seven too many.
  const Case cases[] = {
      {R"({"base":"abc","session_id":"s","completed":3,"reply":"","pending":null,"topic_sync":{}})",
       "ok"},
      {"{}", "ok"},
      {R"({"base":null})", "ok"},
      {R"({"base":5})", "invalid type: integer `5`, expected a string"},
      {R"({"dm_sessions":[]})", "invalid type: sequence, expected a map"},
      {R"({"topic_sessions":{"t":1,"u":2}})", "ok"},
      {R"([null,null,null,null,null])",
       "invalid length 5, expected struct LegacyWorkspace with 6 elements"},
      {R"([null,null,null,null,null,null])", "ok"},
      {R"([null,null,null,null,null,null,null])",
       "invalid length 7, expected fewer elements in array"},
      {R"({"base":"a","base":"b"})", "duplicate field `base`"},
      {R"("job")", "invalid type: string, expected struct LegacyWorkspace"},
  };
  for (const Case& c : cases) {
    auto document = json::parse_state_document(c.text);
    // The reader's outcome replaces this only after a good parse, as there is no root to read
    // otherwise.
    std::string got = document.ok() ? "ok" : document.error().message;
    if (document.ok()) {
      auto read = legacy_workspace_from_value(document->root());
      got = read.ok() ? "ok" : read.error().message;
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
  // `{}` must stay a present but empty map, whereas null leaves the member unset.
  auto empty_map = json::parse_state_document(R"({"topic_sessions":{},"dm_sessions":null})");
  const auto read = legacy_workspace_from_value(empty_map->root());
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(read->topic_sessions);
  EXPECT_TRUE(read->topic_sessions->get().empty());
  EXPECT_FALSE(read->dm_sessions);
}

}  // namespace
}  // namespace brackwen::worker::management
