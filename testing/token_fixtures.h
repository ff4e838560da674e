// Credentials for tests, built from the configured prefixes so that a build
// with other prefixes still runs every test.
#pragma once

#include <string>
#include <string_view>

#include "build_config.h"

namespace brackwen::ipc::fixtures {

inline std::string human_token(std::string_view body) {
  return std::string(build::kHumanTokenPrefix) + std::string(body);
}

inline std::string agent_token(std::string_view body) {
  return std::string(build::kAgentTokenPrefix) + std::string(body);
}

inline std::string device_code(std::string_view body) {
  return std::string(build::kDeviceCodePrefix) + std::string(body);
}

}  // namespace brackwen::ipc::fixtures
