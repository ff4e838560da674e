// The program entry of tolve: one command per process, its result on
// standard output or its error on standard error, and the exit status.
#pragma once

#include <cstdio>
#include <string_view>
#include <vector>

#include "cli/commands/arguments.h"
#include "cli/output/daemon_reply.h"
#include "local-ipc/base/result.h"

namespace brackwen::cli {

// The whole run: arguments, command, printing. Returns the exit status.
int cli_main(const std::vector<std::string_view>& raw, std::FILE* out, std::FILE* err);

}  // namespace brackwen::cli
