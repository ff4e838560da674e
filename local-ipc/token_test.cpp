/*
 * Checks token classification at its length limits and on bytes outside the alphabet, and the
 * printed name of both kinds. Most tokens are built from the configured prefixes, so those cases
 * follow the build's values.
 */
#include "local-ipc/token.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "build_config.h"

namespace brackwen::ipc {
namespace {

TEST(ClassifyTokenKind, ReadsThePrefixAndChecksTheBody) {
  const std::string human = build::kHumanTokenPrefix;
  const std::string agent = build::kAgentTokenPrefix;
  // The longest accepted body is 123 bytes, as 5 + 123 = 128. The string with an embedded NUL gets
  // an explicit length, because the literal alone would end at the NUL.
  const struct {
    std::string token;
    std::optional<TokenKind> expected;
  } cases[] = {
      {human + "-", TokenKind::kHuman},
      {agent + "abc_DEF-123", TokenKind::kAgent},
      {human + std::string(123, 'a'), TokenKind::kHuman},  // 128 bytes
      {human + std::string(124, 'a'), std::nullopt},       // 129 bytes
      {human, std::nullopt},
      {agent, std::nullopt},
      {"", std::nullopt},
      {human + "a.b", std::nullopt},
      {agent + "abc=", std::nullopt},
      {human + "a b", std::nullopt},
      {human + "\xC3\xA9", std::nullopt},
      {human + std::string("a\0b", 3), std::nullopt},
      {"xxxx_abc", std::nullopt},
      {human.substr(0, 4) + "abc", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_token_kind(c.token), c.expected) << c.token;
  }
}

TEST(TokenKindName, NamesBothKinds) {
  EXPECT_EQ(token_kind_name(TokenKind::kHuman), "human");
  EXPECT_EQ(token_kind_name(TokenKind::kAgent), "agent");
}

}  // namespace
}  // namespace brackwen::ipc
