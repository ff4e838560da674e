// Test support: a fake service started as a child process that announces
// itself on the first line of its standard output and ends when its
// standard input closes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "local-ipc/platform/unique_fd.h"

namespace brackwen::fake_remote {

class ChildProgram {
 public:
  // Starts `program` with `args` and waits for its first line.
  ChildProgram(const std::filesystem::path& program, const std::vector<std::string>& args);
  // Closes standard input, waits a little, then kills.
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  pid_t pid() const { return pid_; }
  // None when the program did not start or said nothing in time.
  const std::optional<std::string>& first_line() const { return first_line_; }

 private:
  pid_t pid_ = -1;
  ipc::UniqueFd stdin_;  // closing it ends the child
  std::optional<std::string> first_line_;
};

// The program `name` under BRACKWEN_TEST_BIN_DIR.
std::filesystem::path test_program(const std::string& name);

}  // namespace brackwen::fake_remote
