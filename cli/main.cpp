// tolve: the command-line client of the local Daemon.
#include <csignal>
#include <string_view>
#include <vector>

#include "cli/commands/cli_main.h"

int main(int argc, char** argv) {
  // A reader that closes its end must turn into a write error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> raw;
  for (int i = 1; i < argc; ++i) raw.emplace_back(argv[i]);
  return brackwen::cli::cli_main(raw, stdout, stderr);
}
