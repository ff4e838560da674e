// Stand-in Node.js for the update command's tests. The folder named by
// BRACKWEN_STAND_IN_NODE_DIR is its scenario:
//   log      written: "arg", "cwd", "env" and "umask" lines of what it was
//            given
//   stdout   copied to standard output (optional)
//   stderr   copied to standard error (optional)
//   exit     the exit code, or "kill" to end by SIGKILL (optional, else 0)
//   linger   when present, leaves a process behind that holds both output
//            streams for 60 s and writes its pid to "linger.pid" first, as an
//            installer that restarts a Daemon may
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "testing/inherited_umask.h"

extern char** environ;

namespace {

std::string read_file(const std::string& path, bool& found) {
  std::ifstream in(path, std::ios::binary);
  found = static_cast<bool>(in);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir_value = std::getenv("BRACKWEN_STAND_IN_NODE_DIR");
  if (dir_value == nullptr) return 90;
  const std::string dir = dir_value;
  {
    std::ofstream log(dir + "/log");
    for (int i = 1; i < argc; ++i) log << "arg " << argv[i] << "\n";
    char cwd[4096];
    log << "cwd " << (::getcwd(cwd, sizeof(cwd)) ? cwd : "?") << "\n";
    for (char** e = environ; *e != nullptr; ++e) log << "env " << *e << "\n";
    log << "umask " << brackwen::testing::inherited_umask() << "\n";
  }
  bool found = false;
  std::cout << read_file(dir + "/stdout", found) << std::flush;
  std::cerr << read_file(dir + "/stderr", found) << std::flush;

  read_file(dir + "/linger", found);
  if (found) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      { std::ofstream(dir + "/linger.pid.partial") << ::getpid() << "\n"; }
      std::rename((dir + "/linger.pid.partial").c_str(), (dir + "/linger.pid").c_str());
      ::sleep(60);
      ::_exit(0);
    }
    // Ends only once the pid is written, so the file exists when tolve ends.
    for (;;) {
      read_file(dir + "/linger.pid", found);
      if (found) break;
      ::usleep(1000);
    }
  }

  const std::string exit_text = read_file(dir + "/exit", found);
  if (exit_text.starts_with("kill")) ::kill(::getpid(), SIGKILL);
  return found ? std::atoi(exit_text.c_str()) : 0;
}
