#include "worker/types/managed_entry.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "local-ipc/json/json_writer.h"
#include "local-ipc/json/struct_reader.h"
#include "testing/json_test_support.h"

namespace brackwen::worker::managed {
namespace {

// The registry reads entries from the file parsed as a state document.
template <class Reader>
auto read_state(std::string_view text, Reader reader) -> decltype(reader(json::Json())) {
  auto document = json::parse_state_document(text);
  if (!document.ok()) return fail(std::move(document).error());
  return reader(document->root());
}

TEST(ManagedEntryReader, ReadsOrRefuses) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads, and `check` holds
    std::function<bool(const ManagedConfig&)> check = [](const ManagedConfig&) { return true; };
  };
  const auto defaults = [](const ManagedConfig& e) { return e == ManagedConfig{}; };
  const Case cases[] = {
      {"{}", "", defaults},
      {"[]", "", defaults},
      {R"({"settings":null})", "", defaults},
      {R"({"settings":{},"later":{"x":[1,{"y":null}]}})", "",
       [](const ManagedConfig& e) {
         return e.settings == Settings{} && e.settings->all_default();
       }},
      {R"({"id":"a1","paused":true,"revision":18446744073709551615,"writeGrant":3})", "",
       [](const ManagedConfig& e) {
         return e.id == "a1" && e.paused &&
                e.revision == std::numeric_limits<std::uint64_t>::max() && e.write_grant == 3;
       }},
      {R"(["a1","Agent"])", "",
       [](const ManagedConfig& e) { return e.id == "a1" && e.name == "Agent" && e.repo.empty(); }},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"paused":"true"})", "invalid type: string, expected a boolean"},
      {R"({"revision":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"revision":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"writeGrant":null})", "invalid type: null, expected u64"},
      {R"({"settings":"x"})", "invalid type: string, expected struct Settings"},
      {R"({"settings":{"contextMessages":2.0}})",
       "invalid type: floating point `2.0`, expected i64"},
      {R"("entry")", "invalid type: string, expected struct ManagedConfig"},
      {R"(["","","","","","","","","","","","","","","",false,false,"","","","","","",false,0,"",0,
          null,1])",
       "invalid length 29, expected fewer elements in array"},
      // The file is parsed as a state document: what a rewrite would change
      // is refused before any entry is read.
      {R"({"connectionId":"agtc_1","connectionId":"agtc_2"})", "duplicate field `connectionId`"},
      {R"({"unknown":18446744073709551616})", "number out of range at line 1 column 31"},
  };
  for (const Case& c : cases) {
    auto read = read_state(c.text, managed_config_from_value);
    json::testing::expect_row(read, c.text, c.error, c.check);
  }
}

TEST(AgentSettingsReader, ReadsOrRefuses) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads as `expected`
    Settings expected = {};
  };
  const Case cases[] = {
      {"{}", ""},
      {R"({"name":"","introduction":"","newMessages":"","replyPolicy":"","lazyLoading":false,
          "contextMessages":0})",
       ""},
      {R"({"contextMessages":-1,"extra":[1]})", "", Settings{"", "", "", "", false, -1}},
      {R"(["N","I","direct-only"])", "", Settings{"N", "I", "direct-only", "", false, 0}},
      {R"({"contextMessages":9223372036854775807})", "",
       Settings{"", "", "", "", false, std::numeric_limits<std::int64_t>::max()}},
      {R"({"contextMessages":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"contextMessages":2.0})", "invalid type: floating point `2.0`, expected i64"},
      {R"({"lazyLoading":"yes"})", "invalid type: string, expected a boolean"},
      {R"({"replyPolicy":null})", "invalid type: null, expected a string"},
      {R"(["","","","",false,0,0])", "invalid length 7, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct Settings"},
  };
  for (const Case& c : cases) {
    auto read = read_state(c.text, agent_settings_from_value);
    json::testing::expect_row(read, c.text, c.error,
                              [&](const Settings& s) { return s == c.expected; });
  }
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
    EXPECT_EQ(*read_state(*written, agent_settings_from_value), c.settings);
  }
}

}  // namespace
}  // namespace brackwen::worker::managed
