// Starting a program that is meant to outlive its starter (the browser that
// shows the sign-in page): its own session, standard streams on /dev/null,
// the starter's environment, and nobody waits for it.
#pragma once

#include <filesystem>
#include <string>

#include "local-ipc/base/io_error.h"

namespace brackwen::ipc {

// Runs `program` (an absolute path, never looked up on PATH) with
// `argument` as its only argument. Succeeds once the program was started;
// its exit status is never collected by the caller (it is reaped by init
// once the starter ends).
IoResult<void> launch_detached(const std::filesystem::path& program, const std::string& argument);

}  // namespace brackwen::ipc
