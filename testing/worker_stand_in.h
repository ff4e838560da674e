// Test support: a private directory holding a copy of the stand-in worker
// named as the worker (and, for integration tests, a copy of the Daemon
// beside it), a state directory, the scenario the stand-in reads and the log
// it writes.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace brackwen::testing {

class WorkerStandIn {
 public:
  // `program` is the built program put in the worker's place: the stand-in,
  // or the real worker for the tests that need no fault only the stand-in
  // makes.
  explicit WorkerStandIn(const std::string& program = "stand-in-worker") {
    const char* bin = std::getenv("BRACKWEN_TEST_BIN_DIR");
    if (!bin) throw std::runtime_error("BRACKWEN_TEST_BIN_DIR is not set");
    bin_dir_ = bin;
    std::filesystem::create_directory(programs());
    std::filesystem::create_directory(state_dir());
    ::chmod(programs().c_str(), 0700);
    ::chmod(state_dir().c_str(), 0700);
    std::filesystem::copy_file(bin_dir_ / program, worker());
  }

  // Puts the Daemon beside the worker, so that it finds the stand-in.
  std::filesystem::path copy_daemon() const {
    const auto daemon = programs() / "brackwen-runtime";
    std::filesystem::copy_file(bin_dir_ / "brackwen-runtime", daemon);
    return daemon;
  }

  std::filesystem::path programs() const { return dir_.path() / "programs"; }
  std::filesystem::path worker() const { return programs() / "brackwen-worker"; }
  std::filesystem::path state_dir() const { return dir_.path() / "state"; }

  void write_scenario(const nlohmann::json& scenario) const {
    const auto file = state_dir() / "stand-in-worker.json";
    const auto temporary = state_dir() / "stand-in-worker.json.new";
    std::ofstream(temporary) << scenario.dump();
    std::filesystem::rename(temporary, file);
  }

  // One JSON object per start, in order.
  std::vector<nlohmann::json> starts() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(state_dir() / "stand-in-worker.log");
    for (std::string line; std::getline(in, line);) {
      lines.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return lines;
  }
  // The starts whose command word (after the state directory) is `word`.
  std::vector<nlohmann::json> starts_of(const std::string& word) const {
    std::vector<nlohmann::json> found;
    for (auto& line : starts()) {
      if (line.is_object() && line["args"].size() > 1 && line["args"][1] == word) {
        found.push_back(line);
      }
    }
    return found;
  }

 private:
  std::filesystem::path bin_dir_;
  TempDir dir_;
};

// Whether a process with this pid still exists (and is no zombie).
inline bool process_alive(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace brackwen::testing
