// On whose behalf a command acts: Agent-only mode, the explicit bearer token
// of BRACKWEN_TOKEN, or the saved Human session of the configured API
// origin. The environment is read afresh on every call, as raw bytes.
#pragma once

#include "cli/output/cli_error.h"
#include "cli/transport/request_plan.h"
#include "local-ipc/base/io_error.h"
#include "local-ipc/base/result.h"
#include "local-ipc/clock.h"

namespace brackwen::cli {

inline constexpr char kAgentOnlyEnv[] = "BRACKWEN_AGENT_ONLY";
inline constexpr char kTokenEnv[] = "BRACKWEN_TOKEN";

// True exactly when BRACKWEN_AGENT_ONLY is the one character "1"; unset is
// false and any other value "invalid_config".
Result<bool, CliError> read_agent_only_mode();

// Refuses Agent-only mode and a non-empty BRACKWEN_TOKEN.
Result<void, CliError> require_local_operator(bool agent_only);

// The API origin and, when `required`, a bearer token: BRACKWEN_TOKEN when
// set and not empty, else the live saved Human session (never in Agent-only
// mode, which takes only a canonical Agent token).
Result<CliCredential, CliError> resolve_cli_credentials(
    bool required, bool agent_only, const Clock& clock = SystemClock::instance());

// A failed session-store operation, whatever the store said.
CliError session_store_error();
Result<bool, CliError> session_store_result(const ipc::IoResult<bool>& outcome);

}  // namespace brackwen::cli
