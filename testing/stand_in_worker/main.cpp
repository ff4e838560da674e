// Plays the worker program for the Daemon's tests. The Daemon clears the
// environment, so the program is steered by a scenario file in the state
// directory (its first argument), read at each start:
//
//   <state>/stand-in-worker.json
//   {"<command word>": Behaviour, "manage": {"actions": {"<action>": Behaviour}, ...}}
//   Behaviour: {"exit": 0, "stdout": "text", "repeat": 1, "endless": false,
//               "delay_ms": 0, "grandchild": false, "signal": 0,
//               "obey_eof": true, "ends_at_once": false,
//               "config_file": {"name": "file", "content": "text"}}
//   (obey_eof: a `run` worker ends at end of file, else only when killed;
//    ends_at_once: a `run` worker does not wait for either; config_file:
//    replaces that file of $BRACKWEN_CONFIG_DIR, as a sign-in would)
//
// A missing word behaves as {"exit": 0}. Each start appends one JSON line to
// <state>/stand-in-worker.log: arguments, environment, working directory,
// what descriptors 0-2 are, the input bytes read, the pid and the creation
// mask it inherited. Like the programs it plays, it creates files with the
// default mode and leaves that mask alone.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "testing/inherited_umask.h"

extern char** environ;

namespace {

using Json = nlohmann::json;

std::string descriptor_kind(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "closed";
  if (S_ISFIFO(st.st_mode)) return "pipe";
  if (S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3) return "null";
  return "other";
}

std::string read_all(int fd) {
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put <= 0) std::_Exit(1);
    done += static_cast<std::size_t>(put);
  }
}

Json read_scenario(const std::string& state_dir) {
  std::ifstream in(state_dir + "/stand-in-worker.json");
  if (!in) return Json::object();
  std::stringstream text;
  text << in.rdbuf();
  Json scenario = Json::parse(text.str(), nullptr, false);
  return scenario.is_object() ? scenario : Json::object();
}

void append_log(const std::string& state_dir, const Json& line) {
  const std::string text = line.dump() + "\n";
  const int fd = ::open((state_dir + "/stand-in-worker.log").c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  write_all(fd, text);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 1;
  const std::string state_dir = argv[1];
  const std::string word = argv[2];
  const Json scenario = read_scenario(state_dir);

  Json line;
  line["args"] = Json::array();
  for (int i = 1; i < argc; ++i) line["args"].push_back(argv[i]);
  line["env"] = Json::array();
  for (char** e = environ; *e; ++e) line["env"].push_back(*e);
  char cwd[4096];
  line["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
  line["fds"] = {descriptor_kind(0), descriptor_kind(1), descriptor_kind(2)};
  line["pid"] = ::getpid();
  line["umask"] = brackwen::testing::inherited_umask();

  // Short commands read their whole input first, as the worker does.
  std::string input;
  const bool reads_input = word != "run" && descriptor_kind(0) == "pipe";
  if (reads_input) input = read_all(0);
  line["input"] = input;

  Json behaviour = scenario.value(word, Json::object());
  if (word == "manage" && behaviour.contains("actions")) {
    const Json request = Json::parse(input, nullptr, false);
    if (request.is_object() && request.contains("action") && request["action"].is_string()) {
      behaviour = behaviour["actions"].value(request["action"].get<std::string>(), behaviour);
    }
  }
  if (!behaviour.is_object()) behaviour = Json::object();

  if (behaviour.value("grandchild", false)) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      // Holds the inherited descriptors open, as a stray helper would.
      for (;;) ::pause();
    }
    line["grandchild"] = grandchild;
  }
  append_log(state_dir, line);

  if (behaviour.contains("config_file")) {
    const char* config = std::getenv("BRACKWEN_CONFIG_DIR");
    const Json& file = behaviour["config_file"];
    if (config && file.is_object()) {
      const std::string path = std::string(config) + "/" + file.value("name", "");
      const std::string temporary = path + ".new";
      const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd >= 0) {
        write_all(fd, file.value("content", ""));
        ::close(fd);
        ::rename(temporary.c_str(), path.c_str());
      }
    }
  }

  if (const int delay = behaviour.value("delay_ms", 0); delay > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  const std::string out = behaviour.value("stdout", std::string());
  if (behaviour.value("endless", false)) {
    const std::string block = out.empty() ? std::string(65536, 'x') : out;
    for (;;) write_all(1, block);
  }
  for (int i = behaviour.value("repeat", 1); i > 0; --i) write_all(1, out);

  if (word == "run" && !behaviour.value("ends_at_once", false)) {
    if (!behaviour.value("obey_eof", true)) {
      for (;;) ::pause();
    }
    read_all(0);  // until the Daemon closes the pipe
  }
  if (const int sig = behaviour.value("signal", 0); sig > 0) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  return behaviour.value("exit", 0);
}
