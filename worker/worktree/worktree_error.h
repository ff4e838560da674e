// Errors of the managed Git checkouts: a kind that callers test and the text
// the system prints. A refusal of the project or its baseline also carries
// the management code the enrolment reports (a baseline block).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "local-ipc/base/io_error.h"
#include "local-ipc/base/result.h"

namespace brackwen::worktree {

// The management codes a baseline block can carry, by their fixed index.
enum class BlockCode : std::uint8_t {
  kRuntimeLocationUnsafe = 2,
  kWorktreeUnavailable = 3,
  kRepoNotPrimary = 6,
  kRepoUnsupported = 7,
  kBaselineInvalid = 8,
  kBaselineNoCommit = 9,
};

std::string_view block_code_name(BlockCode code);

inline constexpr std::string_view kBlockedPrefix = "managed worktree operation blocked: ";
inline constexpr std::string_view kNotRegistered =
    "path is not the registered linked checkout for the managed branch";
inline constexpr std::string_view kGitFailed = "system Git could not complete a local operation";
inline constexpr std::string_view kCancelled = "managed Git command cancelled";
inline constexpr std::string_view kTimedOut = "managed Git command timed out";
inline constexpr std::string_view kOutputLimit = "managed Git output limit exceeded";
inline constexpr std::string_view kGitNotFound =
    "Git for Linux was not found in /usr/bin or /usr/local/bin";

struct WorktreeError {
  ipc::IoKind kind = ipc::IoKind::kOther;
  std::string message;             // the whole text, prefix included
  std::optional<BlockCode> block;  // set for a baseline block

  bool operator==(const WorktreeError&) const = default;
  // Diagnostic form: names a baseline block and its code.
  std::string describe() const;
};

template <class T>
using GitResult = Result<T, WorktreeError>;

// Kind other, "managed worktree operation blocked: " and the detail.
WorktreeError blocked(std::string_view detail);
WorktreeError baseline_block(BlockCode code, std::string_view detail,
                             ipc::IoKind kind = ipc::IoKind::kOther);
WorktreeError not_registered_checkout_error();
// An error of the platform layer, kind and text unchanged.
WorktreeError from_io(const ipc::IoError& error);

// Cancellation, time-out and output overflow of a Git run pass every mapping
// unchanged; a step's own message replaces anything else.
bool passes_through(const WorktreeError& error);
WorktreeError replace_unless_passing(WorktreeError error, WorktreeError replacement);

}  // namespace brackwen::worktree
