// Stand-in Git. The first argument after the runner's fixed 41 picks what
// it does; for the runner's tests:
//   print                   argv, environment and working directory, one per line
//   stdout <bytes>          that many bytes on standard output
//   stderr <bytes>          that many bytes on standard error
//   sleep <seconds>         sleeps
//   grandchild <pid file>   leaves a process holding standard output behind
//   fail                    a line on each stream, exit status 1
//   wait <pid file>         writes its pid and waits to be killed
// Any other word is a Git command, which the system's Git runs in its place
// with the same arguments and environment. Only when the directory that
// holds the checkout it makes ("worktree add") or fills ("read-tree") also
// holds "stand-in-git-stop", naming one of the steps below, does it do those
// commands itself, step by step in the order Git does them, and stop after
// that step by killing the process that started it, as a kill of that
// process at that moment would leave things:
//   branch made        the new branch at the commit
//   directory made     Git's directory for the checkout, locked while it is made
//   linked             the links between the two and a placeholder HEAD
//   registered         HEAD on the branch and the lock gone: the add is done
//   part checked out   read-tree holds the index lock and has written one file
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kFixedArguments = 41;
constexpr const char* kSystemGit = "/usr/bin/git";
constexpr const char* kStopFile = "stand-in-git-stop";
constexpr const char* kAddSteps[] = {"branch made", "directory made", "linked", "registered"};
constexpr const char* kReadTreeStep = "part checked out";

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

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// With the default mode, as Git creates its files.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The step at which the stop beside `checkout` asks to stop, if any.
std::optional<std::string> stop_step(const std::string& checkout) {
  const std::string path = parent_of(checkout) + "/" + kStopFile;
  if (::access(path.c_str(), F_OK) != 0) return std::nullopt;
  return trimmed(read_text(path));
}

[[noreturn]] void stop_here() {
  ::kill(::getppid(), SIGKILL);
  // Its death kills this process in turn; should it not, this does.
  ::alarm(30);
  for (;;) ::pause();
}

// The system's Git in `dir`; its standard output, or none unless it exits 0.
std::optional<std::string> system_git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execve(kSystemGit, argv.data(), environ);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return bytes;
}

[[noreturn]] void run_system_git(char** argv) {
  argv[0] = const_cast<char*>("git");
  ::execve(kSystemGit, argv, environ);
  std::_Exit(127);
}

// "worktree add --quiet --no-checkout --no-track -b <branch> -- <checkout> <commit>"
// in the source, as Git does it.
int add_worktree(const std::string& source, const std::vector<std::string>& args,
                 const std::string& stop) {
  const auto b = std::find(args.begin(), args.end(), "-b");
  const auto dashes = std::find(args.begin(), args.end(), "--");
  if (b == args.end() || b + 1 == args.end() || args.end() - dashes != 3) return 128;
  const std::string& branch = *(b + 1);
  const std::string& checkout = *(dashes + 1);
  const std::string& commit = *(dashes + 2);
  auto common = system_git(source, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!common) return 128;
  const std::string worktrees = trimmed(*common) + "/worktrees";
  const std::string admin = worktrees + "/" + checkout.substr(checkout.find_last_of('/') + 1);

  if (!system_git(source, {"branch", "--quiet", "--no-track", branch, commit})) return 128;
  if (stop == kAddSteps[0]) stop_here();
  ::mkdir(worktrees.c_str(), 0777);
  if (::mkdir(admin.c_str(), 0777) != 0) return 128;
  write_text(admin + "/locked", "initializing\n");
  if (stop == kAddSteps[1]) stop_here();
  write_text(admin + "/gitdir", checkout + "/.git\n");
  write_text(checkout + "/.git", "gitdir: " + admin + "\n");
  write_text(admin + "/HEAD", std::string(40, '0') + "\n");
  write_text(admin + "/commondir", "../..\n");
  if (stop == kAddSteps[2]) stop_here();
  write_text(admin + "/HEAD", "ref: refs/heads/" + branch + "\n");
  ::unlink((admin + "/locked").c_str());
  if (stop == kAddSteps[3]) stop_here();
  return 0;
}

// "read-tree ... <commit>" in the checkout: takes the index lock and writes
// the commit's first file, then stops.
int read_tree_in_part(const std::string& checkout, const std::string& commit) {
  const std::string link = trimmed(read_text(checkout + "/.git"));
  if (link.rfind("gitdir: ", 0) != 0) return 128;
  const std::string lock = link.substr(8) + "/index.lock";
  const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) return 128;
  ::close(fd);
  auto listing = system_git(checkout, {"ls-tree", "-z", commit});
  if (!listing) return 128;
  // Records of "<mode> <type> <object>\t<name>", each ended by a NUL.
  std::istringstream records(*listing);
  std::string record;
  while (std::getline(records, record, '\0')) {
    const std::size_t tab = record.find('\t');
    std::istringstream fields(record.substr(0, tab));
    std::string mode, type, object;
    fields >> mode >> type >> object;
    if (tab == std::string::npos || type != "blob") continue;
    auto content = system_git(checkout, {"cat-file", "blob", object});
    if (!content) return 128;
    const std::string file = checkout + "/" + record.substr(tab + 1);
    const int out =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode == "100755" ? 0777 : 0666);
    if (out < 0) return 128;
    const bool whole =
        ::write(out, content->data(), content->size()) == static_cast<ssize_t>(content->size());
    ::close(out);
    if (!whole) return 128;
    stop_here();
  }
  return 128;
}

// A Git command: the system's Git, or the steps up to a stop.
int act_as_git(int argc, char** argv) {
  const std::string directory = argv[2];
  const std::vector<std::string> args(argv + kFixedArguments + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "worktree" && args[1] == "add") {
    auto stop = stop_step(args[args.size() - 2]);
    if (stop &&
        std::find(std::begin(kAddSteps), std::end(kAddSteps), *stop) != std::end(kAddSteps)) {
      return add_worktree(directory, args, *stop);
    }
  }
  if (args.size() >= 2 && args[0] == "read-tree") {
    auto stop = stop_step(directory);
    if (stop && *stop == kReadTreeStep) return read_tree_in_part(directory, args.back());
  }
  run_system_git(argv);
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
  return act_as_git(argc, argv);
}
