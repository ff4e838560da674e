// The two checks of an enrollment that other modules own: the jcode
// preflight (the harness) and the probe of the remote connection (the Agent
// Inbox client). Each runs to completion on a runtime of its own and blocks
// the enrolling thread. Beside them, the Git that makes the Agent's checkout.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "local-ipc/base/result.h"
#include "local-ipc/platform/system_git.h"
#include "worker/turn/harness_error.h"
#include "worker/turn/manage_failure.h"

namespace brackwen::worker {

struct JcodeProcessCheck {
  std::string executable;  // canonical
  std::string env_file;    // the option as given, possibly empty
  std::string state_root;  // canonical
  std::string repo;        // canonical
  bool loopback_http = false;
};

struct EnrollmentProbeRequest {
  std::string api_origin;
  std::string credential;
  std::string owner_id;
  std::string connection_id;
  std::string topic_id;
  bool adding = false;
  bool reuse = false;
};

struct EnrollmentChecks {
  std::function<Result<void, HarnessError>(const JcodeProcessCheck&)> jcode;
  // Success, or one of grant_mismatch, authorization_denied, topic_not_open,
  // subscription_conflict, or unavailable.
  std::function<ManageResult<void>(const EnrollmentProbeRequest&)> probe;
  // Where the Git that makes or takes up the checkout may be, in the order
  // tried: the system's, unless a test build of the worker names a
  // stand-in. Not owned.
  std::span<const std::string_view> checkout_git = ipc::kSystemGitCandidates;
};

// What ships until the harness and the inbox fill them in: the jcode check
// is `Unsupported` and the probe `unavailable`, so no Agent is enrolled
// unchecked.
EnrollmentChecks unavailable_enrollment_checks();

}  // namespace brackwen::worker
