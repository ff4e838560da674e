// Proof, before an Agent with an existing connection is recorded, that the
// connection and its credential work as enrollment received them: the status
// check, the Topic open with the Agent in it, and for a reusing add an inbox
// that can be pulled.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "local-ipc/manage_error_code.h"

namespace brackwen::worker::inbox {

struct ProbeRequest {
  std::string api_origin;
  std::string credential;
  std::string owner_user_id;
  std::string connection_id;
  std::string topic_id;
  bool adding = false;  // the action is "add"
  bool reuse = false;
};

// A refusal names a management code; without one the failure is
// "unavailable".
struct ProbeFailure {
  std::optional<ipc::ManageErrorCode> code;

  bool operator==(const ProbeFailure&) const = default;
};

// Nothing on success.
boost::asio::awaitable<std::optional<ProbeFailure>> probe_agent_enrollment(ProbeRequest request);

// Runs the probe to its end on a runtime of its own; blocks the caller.
std::optional<ProbeFailure> run_enrollment_probe(const ProbeRequest& request);

}  // namespace brackwen::worker::inbox
