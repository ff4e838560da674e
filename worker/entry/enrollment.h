// "add" and "prepare" once their request has passed the checks that need no
// disk: the project, harness, credential and service checks, then, under
// "status.lock", the registry and the checkout. "prepare" writes nothing;
// "add" records the new entry as pending before it creates the checkout, so
// that an interrupted add can be finished by the next.
#pragma once

#include <string>
#include <string_view>

#include "local-ipc/clock.h"
#include "local-ipc/json/timestamp.h"
#include "local-ipc/worker_protocol.h"
#include "worker/registry/state_root.h"
#include "worker/registry/state_write.h"
#include "worker/turn/enrollment_checks.h"
#include "worker/turn/manage_failure.h"
#include "worker/types/enroll_request.h"

namespace brackwen::worker {

struct EnrollmentPlan {
  ipc::ManageAction action = ipc::ManageAction::kPrepare;  // kAdd or kPrepare
  std::string origin;
  std::string owner_id;
  enroll::Options options;
  std::string name;         // trimmed; the id when empty
  std::string description;  // trimmed
  bool reuse = false;
  std::optional<json::Timestamp> publish_before;  // kAdd only
};

ManageResult<StateJson> enroll_agent(const std::string& root_path, const EnrollmentPlan& plan,
                                     const EnrollmentChecks& checks, const Clock& clock);

// A publish deadline as the state writers take it; one past what a
// time_point holds is as good as never.
Deadline publish_deadline(const json::Timestamp& deadline);

enum class CheckoutPresence { kAbsent, kPresent };

// What stands at a checkout path: nothing, or a private directory of the
// user; anything else is `workspace_conflict`, and a path that cannot be
// examined `workspace_invalid`.
ManageResult<CheckoutPresence> check_checkout_path(const std::string& path);

// The credential at `file`, which must lie outside the project and the
// state root by path and by directory identity alike.
ManageResult<std::string> read_enrollment_credential(const std::string& file,
                                                     const std::string& repo,
                                                     const StateRoot& root);

}  // namespace brackwen::worker
