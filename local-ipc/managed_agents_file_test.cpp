/*
 * Checks the reader of the managed Agents list at three levels: one entry, its settings, and the
 * whole file. The first two tests parse a text as a state document and hand its root to a single
 * reader, comparing values and exact error wording. The whole-file tests go through the text entry
 * point, first with texts built here from a common entry, then with fixture files. The fixture
 * test needs an environment variable that names their directory; the others need nothing from
 * outside.
 */
#include "local-ipc/managed_agents_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>

#include "local-ipc/json/struct_reader.h"
#include "testing/json_test_support.h"

namespace brackwen::ipc {
namespace {

using ManagedConfig = ManagedAgentConfig;
using Settings = ManagedAgentSettings;

// Entries are read from the file parsed as a state document.
template <class Reader>
auto read_state(std::string_view text, Reader reader) -> decltype(reader(json::Json())) {
  // A parse error comes back in the same Result type as a reader's error, so one table can hold
  // rows that fail at either stage.
  auto document = json::parse_state_document(text);
  if (!document.ok()) return fail(std::move(document).error());
  return reader(document->root());
}

TEST(ManagedAgentConfigReader, ReadsOrRefuses) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads, and `check` holds
    // Accepts anything, so that rows which expect an error can leave it out.
    std::function<bool(const ManagedConfig&)> check = [](const ManagedConfig&) { return true; };
  };
  // Compares the whole struct, so a value bound to the wrong member shows up too.
  const auto defaults = [](const ManagedConfig& e) { return e == ManagedConfig{}; };
  // The long array has 29 elements, one more than the 28 declared fields, hence "invalid length
  // 29". In the last row 11 characters come before the 20 digits, so column 31 is the number's
  // last digit.
  const Case cases[] = {
      {"{}", "", defaults},
      {"[]", "", defaults},
      {R"({"settings":null})", "", defaults},
      {R"({"settings":{},"later":{"x":[1,{"y":null}]}})", "",
       [](const ManagedConfig& e) {
         // An empty optional would not equal Settings{}, so this tells {} apart from null. The
         // comparison also has to come first, because it guards the dereference after it.
         return e.settings == Settings{} && e.settings->all_default();
       }},
      {R"({"id":"a1","paused":true,"revision":18446744073709551615,"writeGrant":3})", "",
       [](const ManagedConfig& e) {
         // The text holds 2^64 - 1, the largest value of the type; the last row of the table holds
         // one more, which the parser already refuses.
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
    auto read = read_state(c.text, read_managed_agent_config);
    json::testing::expect_row(read, c.text, c.error, c.check);
  }
}

TEST(ManagedAgentSettingsReader, ReadsOrRefuses) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads as `expected`
    Settings expected = {};
  };
  // 9223372036854775807 is 2^63 - 1, the largest i64. One more still fits an unsigned 64-bit
  // integer, so it parses and the field's reader is what refuses it. 2.0 is refused although it is
  // whole, and seven elements are one more than the six fields.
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
    auto read = read_state(c.text, read_managed_agent_settings);
    json::testing::expect_row(read, c.text, c.error,
                              [&](const Settings& s) { return s == c.expected; });
  }
}

// Has 32 digits, the same length as the padded number that entry() puts in a connection
// identifier.
const std::string kHex = "0123456789abcdef0123456789abcdef";

// An entry as a worker writes it, with its number in the id and connection.
std::string entry(int n, const std::string& extra = "") {
  const std::string id = "a" + std::to_string(n);
  std::string suffix = std::to_string(n);
  // Pads to 32 characters: 7 becomes 31 zeros and "7", 64 becomes 30 zeros and "64". An int is far
  // shorter than 32 digits, so the subtraction cannot wrap.
  suffix = std::string(32 - suffix.size(), '0') + suffix;
  // `extra` is pasted in unchecked just before the closing brace, so it must begin with a comma.
  // That lets a row repeat a member or give one the wrong kind.
  return R"({"id":")" + id + R"(","name":"Agent","repo":"/srv/)" + id +
         R"(","apiOrigin":"https://api.example.com","connectionId":"agtc_)" + suffix +
         R"(","topicId":"topic_)" + kHex + R"(","senderId":"usr_)" + kHex +
         R"(","credentialFile":"/c/t","claude":"/usr/bin/claude","claudeEnvFile":"/c/e")" + extra +
         "}";
}

// The whole file: the state-document rules, at most 64 entries, each an
// object whose members are of their kinds.
TEST(ManagedAgentsFile, ReadsOrRefuses) {
  // The file's array and the entry are two levels; these add the rest.
  std::string nested_125 = "1";
  // Wraps the 1 in 125 arrays, which with the file's array and the entry makes 127 levels, the
  // deepest that reads. One more wrap makes 128, which is refused.
  for (int i = 0; i < 125; ++i) nested_125 = "[" + nested_125 + "]";
  const std::string nested_126 = "[" + nested_125 + "]";
  std::string sixty_four = "[";
  for (int i = 0; i < 64; ++i) sixty_four += (i ? "," : "") + entry(i);
  // Built while `sixty_four` still lacks its closing bracket, so the order of these lines matters.
  // Numbering starts at 0, which makes entry(64) the 65th.
  const std::string sixty_five = sixty_four + "," + entry(64) + "]";
  sixty_four += "]";
  const struct {
    const char* what;
    std::string text;
    // Compared only for rows that read; refused rows carry 0 as a filler.
    std::size_t entries;  // when read
    bool read;
  } cases[] = {
      {"valid", "[" + entry(1) + "," + entry(2) + "]", 2, true},
      {"empty", "[]", 0, true},
      {"blanks around", " [ ]\n", 0, true},
      {"64 entries", sixty_four, 64, true},
      {"unknown member", "[" + entry(1, R"(,"later":{"x":[1,2]})") + "]", 1, true},
      {"127 levels", "[" + entry(1, R"(,"deep":)" + nested_125) + "]", 1, true},
      {"no members", "[{}]", 1, true},
      {"unknown member twice", "[" + entry(1, R"(,"x":1,"x":2)") + "]", 0, false},
      {"declared member twice", "[" + entry(1, R"(,"connectionId":"agtc_)" + kHex + "\"") + "]",
       0, false},
      {"128 levels", "[" + entry(1, R"(,"deep":)" + nested_126) + "]", 0, false},
      {"huge integer", "[" + entry(1, R"(,"big":18446744073709551616)") + "]", 0, false},
      {"65 entries", sixty_five, 0, false},
      {"not an array", entry(1), 0, false},
      {"null", "null", 0, false},
      {"no text", "", 0, false},
      {"cut short", "[" + entry(1), 0, false},
      {"more after", "[]x", 0, false},
      {"byte order mark", "\xef\xbb\xbf[]", 0, false},
      {"an entry in the array form", R"([["a1","Agent"]])", 0, false},
      {"a string entry", R"(["a1"])", 0, false},
      {"a null entry", "[null]", 0, false},
      {"a member of the wrong kind", "[" + entry(1, R"(,"paused":"yes")") + "]", 0, false},
      {"settings of the wrong kind", "[" + entry(1, R"(,"settings":"x")") + "]", 0, false},
      {"a bad second entry", "[" + entry(1) + R"(,{"revision":-1}])", 0, false},
  };
  for (const auto& c : cases) {
    auto read = read_managed_agents_text(c.text);
    // A mismatch ends the test at that row, and `what` names it. Refused rows check only that the
    // read fails; the wording is covered by the reader tests above.
    ASSERT_EQ(read.ok(), c.read) << c.what << (read.ok() ? "" : " -> " + read.error().message);
    if (read.ok()) {
      EXPECT_EQ(read->size(), c.entries) << c.what;
    }
  }
}

std::string fixture(const char* name) {
  const char* dir = std::getenv("BRACKWEN_MANAGED_AGENTS_FIXTURES");
  // An ASSERT cannot be used in a function that returns a value, so the test goes on after a
  // failure here, and the null check below keeps a null pointer out of the path.
  EXPECT_NE(dir, nullptr);
  std::ifstream in(std::filesystem::path(dir ? dir : "") / name, std::ios::binary);
  // Without this check a missing file would read as an empty text, which is refused, and the tests
  // that expect a refusal would pass for the wrong reason.
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The fixture files hold what a worker leaves behind.
TEST(ManagedAgentsFile, ReadsTheFixtures) {
  EXPECT_FALSE(read_managed_agents_text(fixture("repeated_connection_id.json")).ok());
  EXPECT_FALSE(read_managed_agents_text(fixture("huge_unknown_integer.json")).ok());
  auto empty = read_managed_agents_text(fixture("empty.json"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  auto two = read_managed_agents_text(fixture("two_agents.json"));
  ASSERT_TRUE(two.ok()) << two.error().message;
  // An ASSERT, because the lines below index both entries.
  ASSERT_EQ(two->size(), 2u);
  const ManagedAgentConfig& first = (*two)[0].config;
  EXPECT_EQ(first.id, "a1");
  EXPECT_EQ(first.api_origin, "https://api.example.com");
  EXPECT_EQ(first.connection_id, "agtc_00000000000000000000000000000001");
  EXPECT_EQ(first.topic_id, "topic_" + kHex);
  EXPECT_EQ(first.sender_id, "usr_" + kHex);
  EXPECT_EQ(first.device_id, "dev_" + kHex);
  // This value does not survive a trip through a double, which would round it to 2^64.
  EXPECT_EQ(first.revision, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(first.claude, "/usr/bin/claude");
  // The value keeps what no reader knows, for a rewrite to write back.
  EXPECT_EQ((*two)[0].raw["later"].dump(), R"({"x":[1,2,{"y":null}]})");
  const ManagedAgentConfig& second = (*two)[1].config;
  EXPECT_EQ(second.id, "a2");
  EXPECT_EQ(second.device_id, "");
  EXPECT_EQ(second.revision, 0u);
  // The optional itself is empty, which is distinct from holding settings at their defaults.
  EXPECT_FALSE(second.settings.has_value());
}

}  // namespace
}  // namespace brackwen::ipc
