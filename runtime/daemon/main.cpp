#include <csignal>
#include <string>
#include <vector>

#include "runtime/daemon/daemon_main.h"

int main(int argc, char** argv) {
  // A client that hangs up mid-answer must not end the Daemon.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> words(argv + 1, argv + argc);
  return brackwen::daemon::daemon_main(words);
}
