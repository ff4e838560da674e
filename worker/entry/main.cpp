// brackwen-worker: one process per job that the Daemon starts.
#include <string>
#include <vector>

#include "worker/entry/worker_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const brackwen::worker::WorkerSeams seams{brackwen::worker::idle_run_seams(),
                                            brackwen::worker::unavailable_enrollment_checks()};
  return brackwen::worker::worker_main(args, seams);
}
