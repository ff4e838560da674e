// Test support of the registry tests: a private state root in a temporary
// directory, plain file helpers, a second process that holds a lock, and a
// clock for the waits on it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "local-ipc/clock.h"
#include "testing/temp_dir.h"
#include "worker/registry/state_root.h"

extern char** environ;

namespace brackwen::worker::test {

namespace fs = std::filesystem;

class StateRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_path_ = temp_.path() / "state";
    ASSERT_EQ(::mkdir(root_path_.c_str(), 0700), 0);
  }

  StateRoot open_root() {
    auto root = open_state_dir_verified(root_path_.string());
    EXPECT_TRUE(root.ok()) << (root.ok() ? "" : root.error().describe());
    return std::move(root).value();
  }

  fs::path put(const std::string& name, std::string_view bytes, mode_t mode = 0600) {
    return put_at(root_path_ / name, bytes, mode);
  }
  static fs::path put_at(const fs::path& path, std::string_view bytes, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return path;
  }
  std::string contents(const std::string& name) const {
    std::ifstream in(root_path_ / name, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(root_path_)) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  testing::TempDir temp_;
  fs::path root_path_;
};

// A child process that holds a lock file of a directory for a set time.
class LockHolder {
 public:
  LockHolder(const fs::path& dir, const std::string& name, bool shared,
             std::chrono::milliseconds hold) {
    const fs::path helper =
        fs::read_symlink("/proc/self/exe").parent_path() / "registry_lock_holder";
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string dir_text = dir.string();
    const std::string mode = shared ? "shared" : "exclusive";
    const std::string millis = std::to_string(hold.count());
    std::vector<char*> argv = {
        const_cast<char*>(helper.c_str()), const_cast<char*>(dir_text.c_str()),
        const_cast<char*>(name.c_str()),   const_cast<char*>(mode.c_str()),
        const_cast<char*>(millis.c_str()), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, helper.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char line[16] = {};
    const ssize_t got = ::read(out[0], line, sizeof line - 1);
    ::close(out[0]);
    EXPECT_GT(got, 0) << "the lock holder did not take its lock";
  }
  ~LockHolder() { release(); }
  // Ends the holder now; its lock is free once this returns.
  void release() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  pid_t pid_ = -1;
};

// A clock that moves `step` each time its steady time is read, so that a
// wait which reads it between attempts sees time pass attempt by attempt
// instead of sleeping through it. `at_read` is told how far the clock has
// moved, to act at a point of the wait (a holder letting go), and answers
// whether the clock goes on moving.
class SteppingClock final : public Clock {
 public:
  using AtRead = std::function<bool(std::chrono::nanoseconds moved)>;
  explicit SteppingClock(std::chrono::nanoseconds step, AtRead at_read = {})
      : step_(step), at_read_(std::move(at_read)) {}

  // The waits read only the steady time; the wall time is the real one.
  std::chrono::system_clock::time_point now_utc() const override {
    return std::chrono::system_clock::now();
  }
  SteadyTime now_steady() const override {
    std::lock_guard lock(mutex_);
    if (moving_) {
      moved_ += step_;
      if (at_read_) moving_ = at_read_(moved_);
    }
    return SteadyTime(moved_);
  }
  std::chrono::nanoseconds moved() const {
    std::lock_guard lock(mutex_);
    return moved_;
  }

 private:
  const std::chrono::nanoseconds step_;
  const AtRead at_read_;
  mutable std::mutex mutex_;
  mutable bool moving_ = true;
  mutable std::chrono::nanoseconds moved_{0};
};

}  // namespace brackwen::worker::test
