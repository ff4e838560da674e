#include "runtime/records/management_errors.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/token_fixtures.h"

namespace brackwen::records {
namespace {

TEST(ReadManageErrorKind, Table) {
  struct Case {
    std::string text;
    int index;  // -1: refused
  };
  const Case cases[] = {
      {R"("limit_reached")", 23},
      {"  \"limit_reached\"\n", 23},
      {"\t\"limit_reached\"\r\n", 23},
      {R"("\u006cimit_reached")", 23},
      {R"({"limit_reached":null})", 23},
      {R"( { "limit_reached" : null } )", 23},
      {R"({"\u006cimit_reached":null})", 23},
      {R"({"limit_reached":1})", -1},
      {R"({"limit_reached":null,"id_conflict":null})", -1},
      {R"({"limit_reached":null,"limit_reached":null})", -1},
      {R"({})", -1},
      {R"("Limit_reached")", -1},
      {R"("LIMIT_REACHED")", -1},
      {R"("limit_reached ")", -1},
      {R"("limit")", -1},
      {R"("limit_reached_more")", -1},
      {"limit_reached", -1},
      {R"(["limit_reached"])", -1},
      {"", -1},
      {"  ", -1},
      {"null", -1},
      {"23", -1},
      {"true", -1},
      {R"("limit_reached" x)", -1},
      {R"("limit_reached""id_conflict")", -1},
      {R"("workspace_invalid")", 0},
      {R"("subscription_conflict")", 28},
  };
  for (const Case& c : cases) {
    auto kind = read_manage_error_kind(c.text);
    if (c.index < 0) {
      EXPECT_FALSE(kind.ok()) << c.text;
    } else {
      ASSERT_TRUE(kind.ok()) << c.text << " -> " << kind.error().message;
      EXPECT_EQ(static_cast<int>(*kind), c.index) << c.text;
    }
  }
}

TEST(ReadManageErrorKind, EveryNameReadsAsItsIndex) {
  for (std::size_t i = 0; i < kManageErrorKindNames.size(); ++i) {
    auto kind = read_manage_error_kind("\"" + std::string(kManageErrorKindNames[i]) + "\"");
    ASSERT_TRUE(kind.ok()) << kManageErrorKindNames[i];
    EXPECT_EQ(static_cast<std::size_t>(*kind), i);
  }
  EXPECT_EQ(*manage_error_kind_from_name("subscription_conflict"),
            ManageErrorKind::kSubscriptionConflict);
  EXPECT_EQ(*manage_error_kind_from_name("credential_unavailable"),
            ManageErrorKind::kCredentialUnavailable);
}

TEST(ReadManageErrorKind, UnknownNameListsTheExpectedOnes) {
  auto kind = read_manage_error_kind("\"" + ipc::fixtures::agent_token("secret") + "\"");
  ASSERT_FALSE(kind.ok());
  EXPECT_EQ(kind.error().code, "invalid_record");
  EXPECT_EQ(kind.error().message.find("secret"), std::string::npos);
  EXPECT_NE(kind.error().message.find("`workspace_invalid`, `workspace_conflict`"),
            std::string::npos);
  EXPECT_NE(kind.error().message.find("`subscription_conflict`"), std::string::npos);
}

}  // namespace
}  // namespace brackwen::records
