/*
 * Runs a table of configuration texts through parse_legacy_config and checks either the struct
 * that comes back or a part of the error message. The rows cover the object and array forms, null
 * against absent, unknown and repeated members, and wrong lengths. Rows that succeed are compared
 * as whole structs, so a field the text leaves out must still hold its default.
 */
#include "worker/types/legacy_config.h"

#include <gtest/gtest.h>

namespace brackwen::worker::legacy {
namespace {

// Leaves credential_file and name empty. The workspaces argument stays optional because null reads
// as no list while [] reads as an empty list, and the comparison tells them apart.
LegacyConfig config(std::string origin, std::optional<std::vector<ConfigWorkspace>> workspaces,
                    std::string connection = "", std::string device = "") {
  LegacyConfig c;
  c.api_origin = std::move(origin);
  c.workspaces = std::move(workspaces);
  c.connection_id = std::move(connection);
  c.device_id = std::move(device);
  return c;
}

TEST(LegacyConfigDocument, ReadsOrRefuses) {
  const ConfigWorkspace kWorkspace{"/w", "w1", "W"};
  struct Case {
    std::string text;
    std::string error;  // empty: reads as `expected`
    LegacyConfig expected = LegacyConfig();
  };
  // The column in a syntax error counts from one: in "{} x" the stray x is the fourth character.
  const Case cases[] = {
      {"{}", ""},
      {"{}\n", ""},
      {R"({"workspaces":null})", ""},
      {R"({"workspaces":[]})", "", config("", std::vector<ConfigWorkspace>{})},
      {R"({"apiOrigin":"https://a","workspaces":[{"path":"/w","id":"w1","name":"W"},["/w","w1","W"]]})",
       "", config("https://a", std::vector{kWorkspace, kWorkspace})},
      {R"(["o","","agtc_1","","dev_1"])", "", config("o", std::nullopt, "agtc_1", "dev_1")},
      {R"(["o","c","i","n","d",null,7])", "invalid length 7, expected fewer elements in array"},
      {R"({"token":"t"})",
       "unknown field `token`, expected one of `apiOrigin`, `credentialFile`, "
       "`connectionId`, `name`, `deviceId`, `workspaces`"},
      {R"({"apiorigin":"a"})", "unknown field `apiorigin`"},
      {R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"workspaces":{}})", "invalid type: map, expected a sequence"},
      {R"({"workspaces":[{"path":"/w","name":"W"}]})", "missing field `id`"},
      {R"({"workspaces":[{"path":"/w","id":"w","name":"W","extra":1}]})",
       "unknown field `extra`, expected one of `path`, `id`, `name`"},
      {R"({"workspaces":[["/w","w"]]})",
       "invalid length 2, expected struct LegacyWorkspace with 3 elements"},
      {R"({"workspaces":[["/w","w","W",1]]})",
       "invalid length 4, expected fewer elements in array"},
      {R"({"workspaces":[5]})", "invalid type: integer `5`, expected struct LegacyWorkspace"},
      {R"(5)", "invalid type: integer `5`, expected struct LegacyConfig"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
  };
  for (const Case& c : cases) {
    auto read = parse_legacy_config(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << c.text << " -> " << read.error().message;
      EXPECT_EQ(*read, c.expected) << c.text;
    } else {
      ASSERT_FALSE(read.ok()) << c.text;
      // A substring is enough, so a row may give the start of a long message, as the `apiorigin`
      // row does without the list of known names.
      EXPECT_NE(read.error().message.find(c.error), std::string::npos)
          << c.text << " -> " << read.error().message;
    }
  }
}

}  // namespace
}  // namespace brackwen::worker::legacy
