// Test support of the child-process tests: a shell command whose output the
// test reads.
#pragma once

#include <string>
#include <utility>

#include "local-ipc/platform/child_process.h"

namespace brackwen::ipc::testing {

// `/bin/sh -c script` with the fixed PATH the system gives its children and
// standard output piped; standard error as asked.
inline ChildCommand shell(std::string script,
                          ChildCommand::Stdio stderr_mode = ChildCommand::Stdio::kNull) {
  ChildCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(script)};
  command.env = {"PATH=/usr/bin:/bin"};
  command.stdout_mode = ChildCommand::Stdio::kPipe;
  command.stderr_mode = stderr_mode;
  return command;
}

}  // namespace brackwen::ipc::testing
