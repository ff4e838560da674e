// Why a harness turn or a harness check failed: a one-byte kind with a fixed
// text. The order is fixed, so a kind never changes its number.
#pragma once

#include <cstdint>
#include <string_view>

namespace brackwen::worker {

enum class HarnessError : std::uint8_t {
  kUnsupported,
  kInvalidProvider,
  kModelSettings,
  kInvalidPrompt,
  kInvalidState,
  kInvalidSession,
  kBusy,
  kIsolation,
  kWorkspaceRequired,
  kToolUnavailable,
  kJcodeStockRequired,
  kRelay,
  kExecution,
  kTimedOut,
};

std::string_view harness_error_text(HarnessError error);

}  // namespace brackwen::worker
