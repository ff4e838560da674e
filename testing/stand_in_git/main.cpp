// Stand-in Git for the runner's tests. The first argument after the runner's
// fixed 41 picks what it does:
//   print                   argv, environment and working directory, one per line
//   stdout <bytes>          that many bytes on standard output
//   stderr <bytes>          that many bytes on standard error
//   sleep <seconds>         sleeps
//   grandchild <pid file>   leaves a process holding standard output behind
//   fail                    a line on each stream, exit status 1
//   wait <pid file>         writes its pid and waits to be killed
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kFixedArguments = 41;

void write_bytes(int fd, std::size_t count) {
  std::vector<char> block(65536, 'x');
  while (count > 0) {
    const std::size_t n = count < block.size() ? count : block.size();
    const ssize_t put = ::write(fd, block.data(), n);
    if (put <= 0) std::exit(3);
    count -= static_cast<std::size_t>(put);
  }
}

// Whole or not at all: a reader that sees the file sees the pid.
void write_pid(const char* path) {
  const std::string partial = std::string(path) + ".partial";
  {
    std::ofstream out(partial);
    out << ::getpid() << "\n";
  }
  std::rename(partial.c_str(), path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc <= kFixedArguments + 1) return 2;
  const std::string mode = argv[kFixedArguments + 1];
  const char* operand = argc > kFixedArguments + 2 ? argv[kFixedArguments + 2] : "";
  if (mode == "print") {
    for (int i = 0; i < argc; ++i) std::printf("arg %s\n", argv[i]);
    for (char** e = environ; *e != nullptr; ++e) std::printf("env %s\n", *e);
    char cwd[4096];
    std::printf("cwd %s\n", ::getcwd(cwd, sizeof(cwd)) ? cwd : "?");
    return 0;
  }
  if (mode == "stdout" || mode == "stderr") {
    write_bytes(mode == "stdout" ? 1 : 2, std::strtoull(operand, nullptr, 10));
    return 0;
  }
  if (mode == "sleep") {
    ::sleep(static_cast<unsigned>(std::atoi(operand)));
    return 0;
  }
  if (mode == "grandchild") {
    // Exits only once the grandchild has written its pid, so the pid file
    // exists whenever this process is gone.
    int ready[2];
    if (::pipe(ready) != 0) return 3;
    if (::fork() == 0) {
      ::close(ready[0]);
      write_pid(operand);
      ::close(ready[1]);
      ::sleep(60);
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    while (::read(ready[0], &byte, 1) > 0) {
    }
    return 0;
  }
  if (mode == "fail") {
    std::fputs("out\n", stdout);
    std::fputs("err\n", stderr);
    return 1;
  }
  if (mode == "wait") {
    write_pid(operand);
    for (;;) ::pause();
  }
  return 2;
}
