// The worker's command line: which command runs, which standard handles it
// requires, how much it reads and writes, and the exit status of every
// outcome. Output goes out with write(2); the status is settled only once
// the last byte is written.
#pragma once

#include <string>
#include <vector>

#include "worker/entry/run_command.h"

namespace brackwen::worker {

// `args` are the process arguments without the program name. `run_seams`
// are the status check and the inbox loop that `run` hands over to.
int worker_main(const std::vector<std::string>& args, const RunSeams& run_seams);

}  // namespace brackwen::worker
