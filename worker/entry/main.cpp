// brackwen-worker: one process per job that the Daemon starts.
#include <string>
#include <utility>
#include <vector>

#include "local-ipc/platform/new_file_mode.h"
#include "worker/entry/worker_main.h"
#include "worker/harness/jcode_harness.h"
#include "worker/inbox/enrollment_probe.h"
#include "worker/inbox/inbox_seams.h"

int main(int argc, char** argv) {
  // First, while this is the only thread and nothing has been started: the
  // harness writes its sessions with the default mode, and they must be
  // private for the turn to read them.
  brackwen::ipc::make_new_files_private();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  brackwen::worker::EnrollmentChecks checks = brackwen::worker::unavailable_enrollment_checks();
  checks.jcode = brackwen::worker::harness::check_jcode_process;
  checks.probe = brackwen::worker::inbox::run_enrollment_probe;
  auto jcode = brackwen::worker::harness::make_jcode_harness();
  const brackwen::worker::WorkerSeams seams{brackwen::worker::inbox::inbox_run_seams(*jcode),
                                            std::move(checks)};
  return brackwen::worker::worker_main(args, seams);
}
