/*
 * Checks the stage lookup, the printed diagnostic, the rewrite for old Daemons and the version
 * comparison. Each test builds an error with new_cli_error, passes it through one mapping function
 * and inspects the changed error. Diagnostics are compared as whole JSON text in two cases, which
 * also fixes their member order.
 */
#include "cli/output/agent_create_stage.h"

#include <gtest/gtest.h>

#include "cli/output/json_text.h"

namespace brackwen::cli {
namespace {

TEST(AgentCreateStage, StagesAndDiagnostic) {
  CliError conflict = new_cli_error(6, "agent_id_conflict", "m");
  // The code is in the table, so its stage wins over the "registration" passed here. No HTTP
  // status was set, so the text below has no status member.
  map_agent_create_phase(conflict, "registration", false, "0.2.67");
  EXPECT_EQ(*write_json_compact(*conflict.details->diagnostic),
            R"({"cli_version":"0.2.67","command":"agent create","daemon_version":"0.2.67",)"
            R"("platform":"linux","stage":"local_registration","workspace_mode":"standalone"})");
  // An unlisted code takes the default stage, and the absent Daemon version leaves its member out.
  CliError unlisted = new_cli_error(3, "unauthorized", "m");
  unlisted.http_status = 401;
  map_agent_create_phase(unlisted, "registration", true, std::nullopt);
  EXPECT_EQ(*write_json_compact(*unlisted.details->diagnostic),
            R"({"cli_version":"0.2.67","command":"agent create","platform":"linux",)"
            R"("stage":"registration","status":401,"workspace_mode":"project"})");
  CliError rejected = new_cli_error(2, "agent_management_rejected", "old");
  map_agent_create_phase(rejected, "prepare_workspace", false, std::nullopt);
  // Pins the length of the fixed message, so a new wording must change this number too.
  EXPECT_EQ(rejected.message.size(), 182u);
  EXPECT_EQ((*rejected.details->diagnostic)["stage"], "prepare_workspace");
  EXPECT_EQ(rejected.exit_status, 2);
}

TEST(AgentCreateStage, WorkspaceFullRewrite) {
  struct Case {
    bool workspace_full;
    std::uint16_t status;
    std::optional<std::string_view> version;
    bool rewritten;
  };
  // 0.2.65 and 0.2.66 sit on both sides of the limit. "0.2" counts as older because its third
  // number is missing. The last three cases each take away one condition of the rewrite.
  const Case cases[] = {
      {.workspace_full = true, .status = 400, .version = "0.2.65", .rewritten = true},
      {.workspace_full = true, .status = 400, .version = "0.2.66", .rewritten = false},
      {.workspace_full = true, .status = 400, .version = "0.3.0", .rewritten = false},
      {.workspace_full = true, .status = 400, .version = "0.2", .rewritten = true},
      {.workspace_full = false, .status = 400, .version = "0.2.65", .rewritten = false},
      {.workspace_full = true, .status = 422, .version = "0.2.65", .rewritten = false},
      {.workspace_full = true, .status = 400, .version = std::nullopt, .rewritten = false},
  };
  for (const Case& c : cases) {
    CliError e = new_cli_error(2, "invalid_json", "m");
    e.http_status = c.status;
    map_agent_registration_error(e, false, c.workspace_full, c.version);
    EXPECT_EQ(e.code == "workspace_full_unsupported", c.rewritten) << c.version.value_or("none");
    if (c.rewritten) {
      // Shows that the stage is looked up after the code has been rewritten.
      EXPECT_EQ((*e.details->diagnostic)["stage"], "workspace_selection");
      EXPECT_TRUE(e.message.starts_with("Daemon " + std::string(*c.version) + " does not"));
      EXPECT_EQ(e.exit_status, 2);
    }
  }
}

TEST(CompareDottedVersion, Table) {
  constexpr std::uint32_t v[3] = {0, 2, 66};
  EXPECT_EQ(compare_dotted_version("0.2.66", v), VersionOrder::kEqual);
  EXPECT_EQ(compare_dotted_version("0.2.66.1", v), VersionOrder::kHigher);
  EXPECT_EQ(compare_dotted_version("0.2", v), VersionOrder::kLower);
  // "x" is skipped, leaving 0, 2, 67, and 67 is above 66.
  EXPECT_EQ(compare_dotted_version("+0.x.2.67", v), VersionOrder::kHigher);
  // The empty piece and "-" are skipped, leaving 0, 2, 65.
  EXPECT_EQ(compare_dotted_version("0..2.-.65", v), VersionOrder::kLower);
}

}  // namespace
}  // namespace brackwen::cli
