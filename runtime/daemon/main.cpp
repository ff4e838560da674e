#include <string>
#include <vector>

#include "local-ipc/platform/new_file_mode.h"
#include "local-ipc/platform/std_pipe.h"
#include "runtime/daemon/daemon_main.h"
#include "runtime/projection/sqlite.h"

int main(int argc, char** argv) {
  // First, while this is the only thread and nothing has been started.
  brackwen::ipc::make_new_files_private();
  // A client that hangs up mid-answer must not end the Daemon.
  brackwen::ipc::ignore_sigpipe();
  // Nothing has used SQLite yet, so this cannot fail; were it to, SQLite's
  // own locks would merely stay.
  brackwen::projection::use_connections_from_one_thread_at_a_time();
  std::vector<std::string> words(argv + 1, argv + argc);
  return brackwen::daemon::daemon_main(words);
}
