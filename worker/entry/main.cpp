// brackwen-worker: one process per job that the Daemon starts.
#include <string>
#include <vector>

#include "worker/entry/worker_main.h"
#include "worker/inbox/inbox_seams.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto jcode = brackwen::worker::unsupported_jcode_harness();
  return brackwen::worker::worker_main(args, brackwen::worker::inbox::inbox_run_seams(*jcode));
}
