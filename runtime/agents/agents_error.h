// The error of Agent management: a local error code and the HTTP status it
// leaves the Daemon with. The Daemon core renders it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace brackwen::agents {

struct AgentsError {
  AgentsError(std::string code, std::uint16_t status) : code(std::move(code)), status(status) {}

  std::string code;
  std::uint16_t status;

  bool operator==(const AgentsError&) const = default;
};

inline AgentsError runtime_unavailable() { return {"runtime_unavailable", 503}; }
inline AgentsError management_unconfirmed() { return {"agent_management_unconfirmed", 502}; }
inline AgentsError cache_error() { return {"cache_error", 500}; }

}  // namespace brackwen::agents
