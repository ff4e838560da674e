#include "local-ipc/credential_shape.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "build_config.h"
#include "local-ipc/unicode_class.h"

namespace brackwen::ipc {
namespace {

// The generated tables themselves, for the version they name.
namespace generated {
struct CodePointRange {
  char32_t first;
  char32_t last;
};
#include "local-ipc/unicode_class_table.inc"
}  // namespace generated

const std::string kBody = std::string(42, 'A') + "Q";  // decodes to 32 bytes

// A credential-shaped run of the build's family with the given kind letter.
std::string credential(char letter, const std::string& body = kBody) {
  return std::string(build::kAgentTokenPrefix).substr(0, 2) + "_" + letter + "_" + body;
}

TEST(CredentialShapeTest, CredentialShapedRuns) {
  const std::string run = credential('z', std::string(42, '-') + "_");
  const struct {
    std::string text;
    bool found;
  } cases[] = {
      {run, true},
      {"Name " + run + " tail", true},
      {run.substr(0, 47), false},
      {"x" + run.substr(0, 47), false},
      {credential('A'), false},  // upper-case kind letter
      {std::string(build::kAgentTokenPrefix).substr(0, 2) + "__a_" + std::string(43, 'a'), false},
      {credential('q', std::string(42, 'a') + "."), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_credential_shaped_run(c.text), c.found) << c.text;
}

TEST(CredentialShapeTest, AgentCredentialTokens) {
  const std::string agent = build::kAgentTokenPrefix;
  EXPECT_TRUE(is_agent_credential_token(agent + kBody));
  EXPECT_FALSE(is_agent_credential_token((agent + kBody).substr(0, 47)));
  EXPECT_FALSE(is_agent_credential_token(agent + kBody + "A"));
  EXPECT_FALSE(is_agent_credential_token(build::kHumanTokenPrefix + kBody));
  // The last character's unused bits must be zero ("R" sets the lowest).
  EXPECT_FALSE(is_agent_credential_token(agent + std::string(42, 'A') + "R"));
  EXPECT_FALSE(is_agent_credential_token(agent + std::string(42, 'A') + "="));
}

TEST(UnicodeClassTest, Classes) {
  EXPECT_TRUE(is_graphic_char(U'a'));
  EXPECT_TRUE(is_graphic_char(U'\u00e9'));
  EXPECT_TRUE(is_graphic_char(U'\u0301'));  // combining mark
  EXPECT_FALSE(is_graphic_char(U' '));
  EXPECT_FALSE(is_graphic_char(U'\u00a0'));  // no-break space
  EXPECT_FALSE(is_graphic_char(U'\u200b'));  // format character
  EXPECT_FALSE(is_graphic_char(U'\ue000'));  // private use
  EXPECT_FALSE(is_graphic_char(U'\u0378'));  // unassigned
  EXPECT_TRUE(is_alphabetic_char(U'\u0915'));
  EXPECT_FALSE(is_alphabetic_char(U'7'));
  EXPECT_TRUE(is_numeric_char(U'\u00bd'));
  EXPECT_TRUE(is_grapheme_extend_char(U'\u0301'));
  EXPECT_EQ(trim_white_space("\u3000 a b\n\u0085"), "a b");
  EXPECT_EQ(trim_white_space(" \t "), "");
  EXPECT_EQ(generated::kUnicodeClassVersion, "14.0.0");
}

}  // namespace
}  // namespace brackwen::ipc
