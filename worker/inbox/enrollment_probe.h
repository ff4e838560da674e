// Proof, before an Agent with an existing connection is recorded, that the
// connection and its credential work as enrollment received them: the status
// check, the Topic open with the Agent in it, and for a reusing add an inbox
// that can be pulled.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "worker/turn/enrollment_checks.h"

namespace brackwen::worker::inbox {

// Success, or grant_mismatch, authorization_denied, topic_not_open,
// subscription_conflict or unavailable.
boost::asio::awaitable<ManageResult<void>> probe_agent_enrollment(EnrollmentProbeRequest request);

// Runs the probe to its end on a runtime of its own; blocks the caller.
ManageResult<void> run_enrollment_probe(const EnrollmentProbeRequest& request);

}  // namespace brackwen::worker::inbox
