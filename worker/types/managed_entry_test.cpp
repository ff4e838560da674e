/*
 * Checks the settings writer against exact texts, then reads each text back through the shared
 * file reader to show that nothing is lost on the way.
 */
#include "worker/types/managed_entry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "local-ipc/json/json_writer.h"
#include "local-ipc/json/struct_reader.h"

namespace brackwen::worker::managed {
namespace {

// The file is parsed as a state document.
template <class Reader>
auto read_state(std::string_view text, Reader reader) -> decltype(reader(json::Json())) {
  // The document lives only for this call, so the reader's result must own its data.
  auto document = json::parse_state_document(text);
  if (!document.ok()) return fail(std::move(document).error());
  return reader(document->root());
}

TEST(AgentSettingsWriter, AllSixKeysSorted) {
  const struct {
    Settings settings;
    std::string expected;
  } cases[] = {
      {{},
       R"({"contextMessages":0,"introduction":"","lazyLoading":false,"name":"",)"
       R"("newMessages":"","replyPolicy":""})"},
      {{"N", "Hi", "direct-only", "disabled", true, -3},
       R"({"contextMessages":-3,"introduction":"Hi","lazyLoading":true,"name":"N",)"
       R"("newMessages":"direct-only","replyPolicy":"disabled"})"},
      {{"A\x01"
        "B",
        "", "topic-policy", "automatic", false, 50},
       R"({"contextMessages":50,"introduction":"","lazyLoading":false,"name":"A\u0001B",)"
       R"("newMessages":"topic-policy","replyPolicy":"automatic"})"},
  };
  for (const auto& c : cases) {
    auto written = json::write_json(write_agent_settings_json(c.settings));
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, c.expected);
    // What is written reads back as the same settings.
    EXPECT_EQ(*read_state(*written, ipc::read_managed_agent_settings), c.settings);
  }
}

}  // namespace
}  // namespace brackwen::worker::managed
