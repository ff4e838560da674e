// The `manage` actions "add", "prepare" and "access".
#pragma once

#include <string>
#include <string_view>

#include "local-ipc/clock.h"
#include "local-ipc/json/timestamp.h"
#include "worker/registry/state_root.h"
#include "worker/turn/enrollment_checks.h"
#include "worker/turn/manage_failure.h"

namespace brackwen::worker {

// Reads the request, applies the publish-deadline rule, and hands "access" to
// write_managed_record; "add" and "prepare" check their options and go on
// to enroll_agent with `checks`.
ManageResult<StateJson> enroll_managed_agent(const std::string& root_path, std::string_view origin,
                                             std::string_view owner_id, std::string_view bytes,
                                             const EnrollmentChecks& checks,
                                             const Clock& clock = SystemClock::instance());

// "access": sets one Agent's workspace access to read-only, only at the
// revision the caller saw, before the deadline and between turns.
ManageResult<StateJson> write_managed_record(const std::string& root_path, std::string_view origin,
                                             std::string_view owner_id, std::string_view options,
                                             const json::Timestamp& publish_before,
                                             const Clock& clock = SystemClock::instance());

// The enrollment rule shared with the Daemon: only jcode, read-only.
ManageResult<std::string> workspace_access_for_harness(std::string_view harness,
                                                       bool workspace_read, bool workspace_full);

}  // namespace brackwen::worker
