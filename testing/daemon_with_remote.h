// Test support: the fixture of the integration tests that run the real
// Daemon against the fake remote service. The Daemon's API origin is the
// fake, its state directory and a private configuration directory (where the
// Human session files live) lie in one temporary directory, and tolve can be
// pointed at the same three.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "local-ipc/sha256.h"
#include "testing/daemon_process.h"
#include "testing/fake_remote/fake_remote_client.h"
#include "testing/temp_dir.h"

namespace brackwen::testing {

class DaemonWithRemoteTest : public ::testing::Test {
 protected:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // Whether the configuration directory exists before the test, or is left
  // for the test (a sign-in) to create.
  enum class ConfigDir { kMade, kLeftToMake };

  explicit DaemonWithRemoteTest(ConfigDir config_dir = ConfigDir::kMade)
      : config_dir_(config_dir) {}

  void SetUp() override {
    ASSERT_TRUE(fake_.started());
    if (config_dir_ == ConfigDir::kMade) {
      ASSERT_EQ(::mkdir(config_.c_str(), 0700), 0);
    }
  }

  // Starts the Daemon on `state_` with the fake as its API origin, `config_`
  // as its configuration directory and `extra` on top; `program` is a copy of
  // it placed beside a stand-in worker.
  void start_daemon(const Env& extra = {},
                    std::optional<std::filesystem::path> program = std::nullopt) {
    Env env = {{"BRACKWEN_API_URL", fake_.origin()}, {"BRACKWEN_CONFIG_DIR", config_}};
    env.insert(env.end(), extra.begin(), extra.end());
    daemon_ = std::make_unique<DaemonProcess>(state_, std::move(env), std::move(program));
    ASSERT_TRUE(daemon_->started()) << daemon_->stderr_so_far();
  }

  // The environment of a tolve run that talks to this Daemon about the
  // fake, with `extra` after it.
  Env tolve_env(const Env& extra = {}) const {
    Env env = {{"BRACKWEN_CONFIG_DIR", config_.string()},
               {"BRACKWEN_DAEMON_STATE_DIR", state_.string()},
               {"BRACKWEN_API_URL", fake_.origin()}};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // Writes the Human session file for the fake's origin, holding `token`,
  // as one complete file (moved into place over any earlier one).
  void write_session(const std::string& token) const {
    const std::filesystem::path file =
        config_ / ("session-" + ipc::sha256_hex(fake_.origin()) + ".json");
    const std::string body =
        nlohmann::json{{"token", token}, {"expires_at", "2999-01-01T00:00:00Z"}}.dump();
    const std::filesystem::path temporary = file.string() + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    ::close(fd);
    std::filesystem::rename(temporary, file);
  }

  // The requests the fake has logged since its log was last cleared that
  // `match` accepts, in the order they came; none while the log cannot be
  // read (the callers poll it).
  std::vector<nlohmann::json> remote_log(
      const std::function<bool(const nlohmann::json&)>& match) const {
    std::vector<nlohmann::json> found;
    auto log = fake_.request_log();
    if (!log.ok()) return found;
    for (const nlohmann::json& item : log->at("items")) {
      if (match(item)) found.push_back(item);
    }
    return found;
  }

  fake_remote::FakeRemote fake_;
  TempDir temp_;
  // The temporary directory without links, as Git and the worker report it.
  std::filesystem::path root_ = std::filesystem::canonical(temp_.path());
  std::filesystem::path config_ = root_ / "config";
  std::filesystem::path state_ = root_ / "state";
  std::unique_ptr<DaemonProcess> daemon_;

 private:
  ConfigDir config_dir_;
};

}  // namespace brackwen::testing
