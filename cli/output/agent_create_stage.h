// Where a failed Agent creation failed: a diagnostic object on the error,
// shown in its JSON form, naming the stage, the workspace mode and the
// versions involved.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "cli/output/cli_error.h"

namespace brackwen::cli {

enum class VersionOrder { kLower, kEqual, kHigher };

// Compares the "."-separated pieces of `text` that read as 32-bit numbers
// (one leading "+" allowed per piece; other pieces skipped) with `version`.
VersionOrder compare_dotted_version(std::string_view text, const std::uint32_t (&version)[3]);

// Sets the diagnostic: the stage of the error's code when the stage table
// lists it, else `default_stage`. "agent_management_rejected" gets its
// fixed message.
void map_agent_create_phase(CliError& error, std::string_view default_stage, bool project,
                            std::optional<std::string_view> daemon_version);

// A registration refused by a Daemon too old for --workspace-full becomes
// "workspace_full_unsupported"; then the stage mapping with "registration".
void map_agent_registration_error(CliError& error, bool project, bool workspace_full,
                                  std::optional<std::string_view> daemon_version);

}  // namespace brackwen::cli
