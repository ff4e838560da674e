/*
 * Guards the option table against duplicate or missing rows, and checks the reading and
 * leaving-out rules built on it. The read helper goes through the production field list, so its
 * cases exercise the table and the value readers together. The table test compares fixed member
 * counts, which must change when EnrollmentOptions gains a member.
 */
#include "local-ipc/enrollment_options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "local-ipc/json/struct_reader.h"

namespace brackwen::ipc {
namespace {

// A row added for a member that already has one, or under a name already
// taken, would make one option two.
TEST(EnrollmentOptionRows, EachNameAndEachMemberOnce) {
  std::set<std::string_view> names;
  std::vector<std::string EnrollmentOptions::*> texts;
  std::vector<bool EnrollmentOptions::*> flags;
  for (const EnrollmentOption& row : kEnrollmentOptions) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    const bool text = row.kind == OptionKind::kText;
    // field_of and left_out_when_written dereference the pointer that the kind selects, so a
    // mismatch here would mean using a null member pointer.
    EXPECT_EQ(row.text != nullptr, text) << row.name;
    EXPECT_EQ(row.flag != nullptr, !text) << row.name;
    if (text) {
      // Member pointers have no ordering, so they cannot go into a std::set like the names.
      EXPECT_EQ(std::count(texts.begin(), texts.end(), row.text), 0) << row.name;
      texts.push_back(row.text);
    } else {
      EXPECT_EQ(std::count(flags.begin(), flags.end(), row.flag), 0) << row.name;
      flags.push_back(row.flag);
    }
  }
  // Every member of the record has its row.
  EXPECT_EQ(texts.size(), 17u);
  EXPECT_EQ(flags.size(), 2u);
}

Result<EnrollmentOptions, Error> read(std::string_view text, OptionRows rows) {
  return json::read_text_document(
      text, [rows](const json::Json& value) -> Result<EnrollmentOptions, Error> {
        // The fields are bound to this object, so it is declared first and lives through
        // read_struct.
        EnrollmentOptions o;
        const auto fields = enrollment_option_fields(o, rows);
        BRACKWEN_TRY(json::read_struct(value, json::StructShape{"Options", true}, fields));
        return o;
      });
}

TEST(EnrollmentOptionFields, WorkspaceFullFalseHasItsOwnMessage) {
  auto refused = read(R"({"workspaceFull":false})", OptionRows::kAll);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, kWorkspaceFullFalseMessage);
  // null is not a bool, so it fails before the check for false.
  auto wrong = read(R"({"workspaceFull":null})", OptionRows::kAll);
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().message, kWorkspaceFullFalseMessage);
  auto given = read(R"({"workspaceFull":true})", OptionRows::kAll);
  ASSERT_TRUE(given.ok());
  EXPECT_TRUE(given->workspace_full);
  // The pause and resume rows lack workspaceFull, so even true is refused.
  EXPECT_FALSE(read(R"({"workspaceFull":true})", OptionRows::kEveryAction).ok());
}

TEST(EnrollmentOptionRows, OnlyRowsNotEveryActionKnowsAreLeftOutAtTheirDefaults) {
  EnrollmentOptions defaults;
  EnrollmentOptions set;
  // Just the three rows that can be left out get values; the others stay at their defaults and
  // must still be written.
  set.jcode = "j";
  set.jcode_env_file = "e";
  set.workspace_full = true;
  std::set<std::string_view> left_out;
  for (const EnrollmentOption& row : kEnrollmentOptions) {
    if (left_out_when_written(row, defaults)) left_out.insert(row.name);
    EXPECT_FALSE(left_out_when_written(row, set)) << row.name;
  }
  EXPECT_EQ(left_out, (std::set<std::string_view>{"jcode", "jcodeEnvFile", "workspaceFull"}));
}

}  // namespace
}  // namespace brackwen::ipc
