/*
 * Checks the lookup of refusal names from both ends: each table entry must read back as its own
 * index, and near misses must fail with a message that lists the expected names.
 */
#include "runtime/records/management_errors.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/token_fixtures.h"

namespace brackwen::records {
namespace {

TEST(ManageErrorKindFromName, EveryNameReadsAsItsIndex) {
  for (std::size_t i = 0; i < kManageErrorKindNames.size(); ++i) {
    auto kind = manage_error_kind_from_name(kManageErrorKindNames[i]);
    ASSERT_TRUE(kind.ok()) << kManageErrorKindNames[i];
    EXPECT_EQ(static_cast<std::size_t>(*kind), i);
  }
  // Two names are pinned as literals, because the loop above takes its input from the table and
  // would still pass if a name were misspelled there.
  EXPECT_EQ(*manage_error_kind_from_name("subscription_conflict"),
            ManageErrorKind::kSubscriptionConflict);
  EXPECT_EQ(*manage_error_kind_from_name("credential_unavailable"),
            ManageErrorKind::kCredentialUnavailable);
}

TEST(ManageErrorKindFromName, UnknownNameListsTheExpectedOnes) {
  // These differ from `limit_reached` by case, a trailing space, a cut or an added tail, so
  // folding, trimming or prefix matching would show up here.
  for (const std::string& name : {std::string("Limit_reached"), std::string("limit_reached "),
                                  std::string("limit"), std::string("limit_reached_more")}) {
    EXPECT_FALSE(manage_error_kind_from_name(name).ok()) << name;
  }
  auto kind = manage_error_kind_from_name(ipc::fixtures::agent_token("secret"));
  ASSERT_FALSE(kind.ok());
  EXPECT_EQ(kind.error().code, "invalid_record");
  EXPECT_EQ(kind.error().message.find("secret"), std::string::npos);
  EXPECT_NE(kind.error().message.find("`workspace_invalid`, `workspace_conflict`"),
            std::string::npos);
  EXPECT_NE(kind.error().message.find("`subscription_conflict`"), std::string::npos);
}

}  // namespace
}  // namespace brackwen::records
