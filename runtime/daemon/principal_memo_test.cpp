/*
 * Checks the memo from outside, through remember and find: first that a hit needs both header
 * texts exactly as stored, then that going over capacity drops the older entries. The helpers
 * derive a distinct token, header and principal from a short name.
 */
#include "runtime/daemon/principal_memo.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "testing/token_fixtures.h"

namespace brackwen::daemon {
namespace {

std::string token(const std::string& name) {
  return ipc::fixtures::human_token("memo_credential_" + name);
}

std::string bearer(const std::string& name) { return "Bearer " + token(name); }

PrincipalMemo::Entry entry_for(const std::string& name) {
  auto principal = auth::make_principal("https://api.example", token(name));
  EXPECT_TRUE(principal.has_value());
  return {"https://api.example", *principal};
}

TEST(PrincipalMemoTest, AnswersOnlyTheExactHeaderTexts) {
  PrincipalMemo memo;
  const auto entry = entry_for("first");
  memo.remember("https://api.example", bearer("first"), entry);

  auto found = memo.find("https://api.example", bearer("first"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->origin, entry.origin);
  EXPECT_EQ(found->principal.profile_key, entry.principal.profile_key);
  EXPECT_EQ(found->principal.token, entry.principal.token);

  // Texts that name the same service or credential differently, or split
  // the same characters elsewhere between the two headers, are other keys.
  const std::pair<std::string, std::string> others[] = {
      {"https://api.example/", bearer("first")},
      {"https://API.example", bearer("first")},
      {"https://api.example", "bearer " + token("first")},
      {"https://api.exampleB", "earer " + token("first")},
      {"https://api.example", bearer("second")},
  };
  // The fourth pair joins to the same characters as the stored one; only the leading length, 20
  // against 19, keeps their keys apart.
  for (const auto& [api_base, authorization] : others) {
    EXPECT_FALSE(memo.find(api_base, authorization).has_value())
        << api_base << " | " << authorization;
  }
}

TEST(PrincipalMemoTest, AFullMemoStartsOver) {
  PrincipalMemo memo;
  // Names "0" to "63" fill the memo exactly; the last insert still sees 63 entries, so nothing is
  // cleared yet.
  for (std::size_t n = 0; n < PrincipalMemo::kCapacity; ++n) {
    memo.remember("https://api.example", bearer(std::to_string(n)), entry_for(std::to_string(n)));
  }
  EXPECT_TRUE(memo.find("https://api.example", bearer("0")).has_value());
  // The 65th distinct key finds 64 entries, so the map is emptied before it goes in: "0" is lost
  // and "new" is kept.
  memo.remember("https://api.example", bearer("new"), entry_for("new"));
  EXPECT_FALSE(memo.find("https://api.example", bearer("0")).has_value());
  EXPECT_TRUE(memo.find("https://api.example", bearer("new")).has_value());
}

}  // namespace
}  // namespace brackwen::daemon
