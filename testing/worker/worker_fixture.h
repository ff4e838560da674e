// Test support for the worker program's tests: a private state root with
// managed entries, credential files outside it, and the usual identifiers.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "build_config.h"
#include "testing/temp_dir.h"

namespace brackwen::testing {

inline const std::string kHex = "0123456789abcdef0123456789abcdef";
inline const std::string kOrigin = "http://127.0.0.1:9";
inline const std::string kOwner = "usr_" + kHex;
inline const std::string kToken =
    std::string(build::kAgentTokenPrefix) + std::string(42, 'A') + "Q";

inline std::string connection(int n) {
  return "agtc_" + std::string(30, '0') + (n < 10 ? "0" : "") + std::to_string(n);
}

class WorkerState {
 public:
  using Json = nlohmann::ordered_json;

  WorkerState() : root_(temp_.path() / "state"), creds_(temp_.path() / "creds") {
    std::filesystem::create_directory(root_);
    std::filesystem::create_directory(creds_);
    ::chmod(root_.c_str(), 0700);
    ::chmod(creds_.c_str(), 0700);
  }

  std::string root() const { return root_.string(); }
  std::filesystem::path path(const std::string& name) const { return root_ / name; }

  // A runnable jcode entry whose credential file lies outside the root.
  Json entry(const std::string& id, int n) const {
    const auto credential = creds_ / (id + ".token");
    write_file(credential, kToken + "\n");
    return Json{{"id", id},
                {"name", "Agent " + id},
                {"description", ""},
                {"repo", "/srv/" + id},
                {"baseline", "main"},
                {"branch", "brackwen/" + id + "-" + kHex},
                {"apiOrigin", kOrigin},
                {"connectionId", connection(n)},
                {"topicId", "topic_" + kHex},
                {"senderId", kOwner},
                {"deviceId", "dev_" + kHex},
                {"credentialFile", credential.string()},
                {"harness", "jcode"},
                {"jcode", "/usr/bin/jcode"},
                {"revision", 3}};
  }

  // Replaces the file whole, as the programs that write it do: a running
  // worker reads its entry again at every pass and stops when it cannot.
  void write_entries(const std::vector<Json>& entries) const {
    Json array = Json::array();
    for (const auto& e : entries) array.push_back(e);
    put(".managed-agents.json.next", array.dump());
    std::filesystem::rename(root_ / ".managed-agents.json.next", root_ / "managed-agents.json");
  }
  Json entries() const { return Json::parse(contents("managed-agents.json")); }

  void put(const std::string& name, const std::string& bytes) const {
    write_file(root_ / name, bytes);
  }
  std::string contents(const std::string& name) const {
    std::ifstream in(root_ / name, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(root_ / name); }

  static void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), 0600);
  }

 private:
  TempDir temp_;
  std::filesystem::path root_;
  std::filesystem::path creds_;
};

}  // namespace brackwen::testing
