/*
 * Checks how the directory functions and the API origin react to environment variables, by
 * changing the real process environment. The fixture clears the variables in kVariables before
 * each test and restores the saved values afterwards, so a test sets just what it needs. Because
 * the environment belongs to the whole process, these tests must not run beside threads that read
 * or change it.
 */
#include "local-ipc/dirs.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "build_config.h"
#include "local-ipc/platform/user_dirs.h"

namespace brackwen::ipc {
namespace {

using std::filesystem::path;

// A variable that a test sets must be listed here, or its value leaks into later tests and an
// inherited value can alter the results.
constexpr const char* kVariables[] = {
    "LOCALAPPDATA",    "XDG_DATA_HOME", "HOME", "BRACKWEN_CONFIG_DIR", "BRACKWEN_DAEMON_STATE_DIR",
    "BRACKWEN_API_URL"};

// Starts every test from a known environment and puts the original back.
class DirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      // The value is copied into a std::string before unsetenv, because the pointer from getenv
      // may not stay valid once the environment changes.
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kVariables) {
      const auto it = saved_.find(name);
      // No saved entry means the variable was unset at the start, which differs from set but
      // empty, so it is removed and not set to an empty string.
      if (it == saved_.end()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, it->second.c_str(), 1);
      }
    }
  }
  static void set(const char* name, const char* value) { ::setenv(name, value, 1); }

 private:
  std::map<std::string, std::string> saved_;
};

// Reads the effective user's home from the passwd database, so the expected value does not depend
// on HOME. An entry without an absolute path counts as none.
std::optional<path> passwd_home() {
  const passwd* entry = ::getpwuid(::geteuid());
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/') return std::nullopt;
  return path(entry->pw_dir);
}

TEST_F(DirsTest, AbsoluteLocalAppDataIsTheBase) {
  set("LOCALAPPDATA", "/data/local");
  set("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(default_base_dir(), path("/data/local/brackwen"));
  EXPECT_EQ(config_dir(), path("/data/local/brackwen"));
  EXPECT_EQ(daemon_state_dir(), path("/data/local/brackwen/runtime"));
}

TEST_F(DirsTest, UnsetEmptyOrRelativeLocalAppDataIsIgnored) {
  for (const char* value : {static_cast<const char*>(nullptr), "", "AppData"}) {
    if (value != nullptr) set("LOCALAPPDATA", value);
    set("XDG_DATA_HOME", "/xdg");
    // On the second and third pass HOME is still set from the pass before; the absolute
    // XDG_DATA_HOME outranks it, so this check is unaffected.
    EXPECT_EQ(default_base_dir(), path("/xdg/brackwen")) << (value ? value : "unset");
    set("XDG_DATA_HOME", "relative");
    set("HOME", "/home/u");
    EXPECT_EQ(default_base_dir(), path("/home/u/.local/share/brackwen"));
    EXPECT_EQ(daemon_state_dir(), path("/home/u/.local/share/brackwen/runtime"));
  }
}

// Every mix of the three variables unset, relative and absolute: the first
// absolute one in the order LOCALAPPDATA, XDG_DATA_HOME, HOME gives the root,
// and without one there is no root at all, whatever the passwd entry says.
TEST_F(DirsTest, RootComesOnlyFromAnAbsoluteVariable) {
  struct Variable {
    const char* name;
    const char* absolute;
    std::optional<path> root;
  };
  // The order of these entries is the expected precedence, and HOME alone adds .local/share to its
  // value.
  const Variable variables[] = {{"LOCALAPPDATA", "/data/local", path("/data/local")},
                                {"XDG_DATA_HOME", "/xdg", path("/xdg")},
                                {"HOME", "/home/u", path("/home/u/.local/share")}};
  enum State { kUnset, kRelative, kAbsolute };
  for (int mix = 0; mix < 27; ++mix) {
    std::string shown;
    std::optional<path> expected;
    // mix is read as three base-3 digits, lowest first: 7 gives 1, 2, 0, so LOCALAPPDATA is
    // relative, XDG_DATA_HOME absolute and HOME unset, and the expected root is /xdg.
    int digits = mix;
    for (const Variable& variable : variables) {
      const auto state = static_cast<State>(digits % 3);
      digits /= 3;
      ::unsetenv(variable.name);
      if (state == kRelative) set(variable.name, "relative/dir");
      if (state == kAbsolute) set(variable.name, variable.absolute);
      // Once set, the expected root is kept, so a later absolute variable cannot replace an
      // earlier one.
      if (state == kAbsolute && !expected) expected = variable.root;
      shown += std::string(variable.name) + (state == kUnset      ? " unset "
                                             : state == kRelative ? " relative "
                                                                  : " absolute ");
    }
    EXPECT_EQ(local_app_data_dir(), expected) << shown;
    const auto base = expected ? std::optional<path>(*expected / "brackwen") : std::nullopt;
    EXPECT_EQ(default_base_dir(), base) << shown;
    EXPECT_EQ(config_dir(), base) << shown;
    EXPECT_EQ(daemon_state_dir(), base ? std::optional<path>(*base / "runtime") : std::nullopt)
        << shown;
  }
}

// The home folder alone may still come from the passwd entry; the root never.
TEST_F(DirsTest, RelativeHomeLeavesTheHomeFolderToThePasswdEntryButNoRoot) {
  set("LOCALAPPDATA", "AppData");
  set("XDG_DATA_HOME", "");
  set("HOME", "home");
  EXPECT_EQ(default_base_dir(), std::nullopt);
  const auto home = passwd_home();
  if (!home) GTEST_SKIP() << "no passwd entry with an absolute home";
  EXPECT_EQ(home_dir(), home);
}

TEST_F(DirsTest, OverridesAreUsedUnchanged) {
  set("LOCALAPPDATA", "/data/local");
  set("BRACKWEN_CONFIG_DIR", "");
  set("BRACKWEN_DAEMON_STATE_DIR", "");
  EXPECT_EQ(config_dir(), path("/data/local/brackwen"));
  EXPECT_EQ(daemon_state_dir(), path("/data/local/brackwen/runtime"));

  set("BRACKWEN_CONFIG_DIR", "relative/config");
  set("BRACKWEN_DAEMON_STATE_DIR", "state");
  EXPECT_EQ(config_dir(), path("relative/config"));
  EXPECT_EQ(daemon_state_dir(), path("state"));

  set("BRACKWEN_CONFIG_DIR", "/etc/brackwen/");
  set("BRACKWEN_DAEMON_STATE_DIR", "/run/brackwen//");
  // A trailing slash adds an empty last element to a path, so these comparisons fail if it is
  // dropped.
  EXPECT_EQ(config_dir(), path("/etc/brackwen/"));
  EXPECT_EQ(daemon_state_dir(), path("/run/brackwen//"));
  EXPECT_EQ(default_base_dir(), path("/data/local/brackwen"));
}

TEST_F(DirsTest, ConfiguredApiOrigin) {
  // Holds only while the built-in origin is already in normalised form, since the unset case
  // passes it through normalize_api_base too.
  EXPECT_EQ(configured_api_origin(), std::string(build::kDefaultApiOrigin));

  const struct {
    const char* value;
    std::optional<std::string> expected;
  } cases[] = {
      {"HTTPS://Api.Example:443/v1/", "https://api.example"},
      {"http://127.0.0.1:8080/api", "http://127.0.0.1:8080/api"},
      // Invalid values give none and never fall back to the built-in origin.
      {"", std::nullopt},
      {"api.example", std::nullopt},
      {"http://api.example", std::nullopt},
      {"https://h/\xFF", std::nullopt},
      {"https://h/a%zz", std::nullopt},
  };
  for (const auto& c : cases) {
    set("BRACKWEN_API_URL", c.value);
    EXPECT_EQ(configured_api_origin(), c.expected) << c.value;
  }
}

}  // namespace
}  // namespace brackwen::ipc
