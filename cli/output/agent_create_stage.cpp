/*
 * Adds a diagnostic to the error of a failed Agent creation and rewrites two errors whose own
 * wording would not help the user. A registration error enters through
 * map_agent_registration_error, which may first change the code after comparing the Daemon's
 * version, and then goes on to map_agent_create_phase. That function looks the code up in the
 * stage table and stores the result in the error's details. The order matters, because the stage
 * is chosen from the code as it stands at that moment.
 */
#include "cli/output/agent_create_stage.h"

#include <array>
#include <limits>
#include <string>
#include <utility>

#include "build_config.h"

namespace brackwen::cli {

namespace {

// A row with fewer than nine codes is filled up with empty views. The local_registration row uses
// all nine, so a tenth code there needs a larger array.
struct StageRow {
  std::string_view stage;
  std::array<std::string_view, 9> codes;
};

constexpr std::array<StageRow, 10> kStages = {{
    {"workspace_selection", {"workspace_read_unsupported", "workspace_full_unsupported"}},
    {"project_baseline", {"agent_baseline_invalid", "agent_baseline_no_commit"}},
    {"prepare_workspace",
     {"agent_repo_not_primary", "agent_repo_unsupported", "agent_workspace_invalid",
      "agent_workspace_conflict", "agent_worktree_unavailable", "agent_runtime_location_unsafe"}},
    {"topic_access",
     {"agent_not_mentionable", "topic_not_open_for_agent", "topic_membership_required"}},
    {"local_registration",
     {"agent_id_conflict", "agent_name_mismatch", "agent_limit_reached", "agent_topic_mismatch",
      "agent_access_mismatch", "agent_project_mismatch", "agent_harness_mismatch",
      "agent_baseline_mismatch", "agent_description_mismatch"}},
    {"model_configuration",
     {"invalid_jcode_env_file", "invalid_codex_env_file", "jcode_model_settings_required"}},
    {"agent_configuration", {"invalid_agent_harness", "agent_harness_unsupported"}},
    {"inbox_subscription", {"subscription_conflict"}},
    {"create_grant", {"idempotency_conflict", "agent_connection_limit", "agent_creation_conflict"}},
    {"agent_authorization",
     {"agent_grant_expired", "agent_grant_revoked", "agent_grant_mismatch",
      "agent_authorization_denied", "agent_credential_unavailable"}},
}};

constexpr std::uint32_t kWorkspaceFullSince[3] = {0, 2, 66};

// Searches row by row and returns the first match, so a code should be listed under one stage.
std::string_view stage_of(std::string_view code, std::string_view default_stage) {
  for (const StageRow& row : kStages) {
    for (std::string_view listed : row.codes) {
      // Without the empty check, an error with an empty code would match the filler of the first
      // row and be reported as workspace_selection.
      if (!listed.empty() && listed == code) return row.stage;
    }
  }
  return default_stage;
}

// Gives none for an empty piece, a lone "+", a second sign, any non-digit or a value above
// 4294967295. Leading zeros are accepted, so "007" reads as 7.
std::optional<std::uint32_t> piece_number(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the value stays below 2^32 before the next multiplication and
    // the 64-bit sum can't overflow.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

VersionOrder compare_dotted_version(std::string_view text, const std::uint32_t (&version)[3]) {
  std::size_t taken = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view piece =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (auto number = piece_number(piece)) {
      if (taken == 3) return VersionOrder::kHigher;
      // The first difference decides and the rest of the text is not read.
      if (*number != version[taken]) {
        return *number < version[taken] ? VersionOrder::kLower : VersionOrder::kHigher;
      }
      ++taken;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Missing numbers are not taken as zero, so "0.2" is lower even than 0.2.0. A text with no
  // number at all is lower too.
  return taken < 3 ? VersionOrder::kLower : VersionOrder::kEqual;
}

void map_agent_create_phase(CliError& error, std::string_view default_stage, bool project,
                            std::optional<std::string_view> daemon_version) {
  // This Json type keeps insertion order, so the members are set in name order to be printed that
  // way.
  Json diagnostic = Json::object();
  diagnostic["cli_version"] = build::kVersion;
  diagnostic["command"] = "agent create";
  if (daemon_version) diagnostic["daemon_version"] = std::string(*daemon_version);
  diagnostic["platform"] = "linux";
  diagnostic["stage"] = std::string(stage_of(error.code, default_stage));
  // Zero means the error carries no HTTP status, and the member is then left out.
  if (error.http_status != 0) diagnostic["status"] = error.http_status;
  diagnostic["workspace_mode"] = project ? "project" : "standalone";
  if (error.code == "agent_management_rejected") {
    error.message =
        "The Runtime declined this registration without identifying the field. Check the "
        "workspace preview and existing Agent ID. Include the diagnostic from --json if "
        "reporting this problem.";
  }
  // ensure_details keeps details already present, such as a request id; an earlier diagnostic is
  // replaced.
  error.ensure_details().diagnostic = std::move(diagnostic);
}

void map_agent_registration_error(CliError& error, bool project, bool workspace_full,
                                  std::optional<std::string_view> daemon_version) {
  // All conditions must hold; with no known Daemon version the error stays as it was. The exit
  // status is not touched by the rewrite.
  if (workspace_full && error.http_status == 400 && error.code == "invalid_json" &&
      daemon_version &&
      compare_dotted_version(*daemon_version, kWorkspaceFullSince) == VersionOrder::kLower) {
    error.code = "workspace_full_unsupported";
    error.message = "Daemon " + std::string(*daemon_version) +
                    " does not recognize --workspace-full during registration (invalid_json). "
                    "Update the TOLVE Agent Kit and verify Daemon 0.2.66 or later with 'tolve "
                    "runtime info --json' before retrying with the same flag.";
  }
  // Runs after the rewrite, so a rewritten error gets the stage workspace_selection from the table
  // and not "registration".
  map_agent_create_phase(error, "registration", project, daemon_version);
}

}  // namespace brackwen::cli
