// tolve: the command-line client of the local Daemon.
#include <string_view>
#include <vector>

#include "cli/commands/cli_main.h"
#include "local-ipc/platform/new_file_mode.h"
#include "local-ipc/platform/std_pipe.h"

int main(int argc, char** argv) {
  // First, while this is the only thread and nothing has been started.
  brackwen::ipc::make_new_files_private();
  // A reader that closes its end must turn into a write error, not a signal.
  brackwen::ipc::ignore_sigpipe();
  std::vector<std::string_view> raw;
  for (int i = 1; i < argc; ++i) raw.emplace_back(argv[i]);
  return brackwen::cli::cli_main(raw, stdout, stderr);
}
