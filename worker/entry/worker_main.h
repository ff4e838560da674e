// The worker's command line: which command runs, which standard handles it
// requires, how much it reads and writes, and the exit status of every
// outcome. Output goes out with write(2); the status is settled only once
// the last byte is written.
#pragma once

#include <string>
#include <vector>

#include "worker/entry/run_command.h"
#include "worker/turn/enrollment_checks.h"

namespace brackwen::worker {

// What the program hands over to other modules: the inbox work of `run` and
// the jcode and service checks of an enrollment.
struct WorkerSeams {
  RunSeams run;
  EnrollmentChecks enrollment;
};

// `args` are the process arguments without the program name.
int worker_main(const std::vector<std::string>& args, const WorkerSeams& seams);

}  // namespace brackwen::worker
