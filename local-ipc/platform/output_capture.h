// The standard output and standard error of a child, read together so that
// neither pipe can fill up while the other one is waited on.
#pragma once

#include <cstddef>
#include <string>

#include "local-ipc/base/io_error.h"
#include "local-ipc/platform/unique_fd.h"

namespace brackwen::ipc {

struct CapturedOutput {
  std::string out;
  std::string err;
};

// Reads both pipes, keeping at most `cap` bytes of each and discarding the
// rest, until both have ended. With a `pidfd` (>= 0) it also ends once the
// child has exited and what it left in the pipes is read: a descendant that
// inherited a pipe and lives on cannot hold the caller. An invalid pipe
// counts as ended.
IoResult<CapturedOutput> capture_output(UniqueFd out, UniqueFd err, int pidfd, std::size_t cap);

}  // namespace brackwen::ipc
