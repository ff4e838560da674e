/*
 * Runs run_update_check against a shell script that takes the place of curl, so a real child
 * process, its pipe and its exit status are used without a network. Each StandInCurl writes its
 * script into a temporary folder, and the behaviour text decides which body it sends and how it
 * ends. The tests cover the exact arguments, the error for each kind of failure, the size limit
 * from both sides, and paths that cannot be run.
 */
#include "cli/update/update_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "build_config.h"
#include "cli/update/release_pin.h"
#include "testing/temp_dir.h"

namespace brackwen::cli {
namespace {

namespace fs = std::filesystem;

// Read as raw bytes. A file that cannot be opened gives an empty string, which then fails the
// comparison in the test.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Returns the serialized pin, since the script sends it as the body. The digest of 64 "a"
// characters has the right form; no artifact is downloaded here.
std::string valid_pin(const std::string& v) {
  const std::string key(kPinPlatformKey);
  const std::string sha(64, 'a');
  Json pin;
  pin["schema"] = 1;
  pin["version"] = v;
  pin["bases"] = Json::array({std::string(build::kDefaultWebOrigin) + "/release/" + v + "/",
                              std::string(build::kReleaseDownloadRoot) + "runtime-v" + v + "/"});
  // A braced list of pairs that each start with a string becomes a JSON object, not an array.
  pin["targets"][key]["runtime"] = {
      {"name", "tolve-runtime-" + key + ".tar.gz"}, {"size", 10}, {"sha256", sha}};
  pin["targets"][key]["desktop"] = {
      {"name", "tolve-desktop-" + key + ".zip"}, {"size", 10}, {"sha256", sha}};
  return pin.dump();
}

// A stand-in curl: records its arguments, then runs `behaviour`.
class StandInCurl {
 public:
  explicit StandInCurl(const std::string& behaviour) {
    path_ = dir_.path() / "curl";
    // The stream is a temporary, so the file is closed at the end of this statement. Linux refuses
    // to execute a file that is still open for writing.
    std::ofstream(path_) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args_path().string() << "'\n"
                         << behaviour << "\n";
    // A newly created file has no execute permission, and without it the script could not be
    // started.
    fs::permissions(path_, fs::perms::owner_all);
  }

  const fs::path& path() const { return path_; }
  fs::path args_path() const { return dir_.path() / "args"; }
  // Puts a file beside the script, where the behaviour text can find it through the folder of
  // "$0".
  fs::path file(const std::string& name, const std::string& bytes) const {
    const fs::path path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

 private:
  testing::TempDir dir_;
  fs::path path_;
};

TEST(UpdateCheck, SendsTheFixedArgumentsAndReportsThePin) {
  // "$0" is the path the script was started with, so its folder is the one that file() writes to.
  StandInCurl curl("cat \"$(dirname \"$0\")/pin\"");
  curl.file("pin", valid_pin("0.10.0"));
  auto result = run_update_check(true, curl.path());
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(std::get<Json>(*result).dump(),
            R"({"pinned_version":"0.10.0","status":"update-available","version":"0.2.67"})");
  // The script's printf repeats its format for each argument, giving one line apiece. The
  // comparison therefore covers their number, order and splitting, such as "=https" standing on
  // its own; 65536 is kMaxPinBytes.
  EXPECT_EQ(read_file(curl.args_path()),
            "-q\n--fail\n--silent\n--proto\n=https\n--connect-timeout\n15\n--max-time\n30\n"
            "--max-filesize\n65536\n--\n" +
                std::string(build::kReleasePinUrl) + "\n");
  EXPECT_EQ(std::string(build::kReleasePinUrl),
            "https://raw.githubusercontent.com/" + std::string(build::kSkillRepository) +
                "/main/skills/tolve-init/scripts/release-pin.json");
}

TEST(UpdateCheck, CurlOutcomes) {
  struct Case {
    std::string name;
    std::string behaviour;
    std::string code;
    std::string message;
    // Given below as the number 7, so a changed value of the exit constant is noticed here.
    int exit_status;
  };
  const std::string invalid =
      "TOLVE's published release pin is missing or invalid. Nothing was changed.";
  auto curl_failed = [](const std::string& status) {
    return "Could not read TOLVE's published release pin from GitHub (curl " + status +
           "). Check your connection. Nothing was changed.";
  };
  // A kill by signal 9 is expected as 128 + 9 = 137. The partial body must be reported by its exit
  // code 28, not as bad JSON. The oversized body is 65536 + 1 blanks. In the endless case "exec"
  // replaces the shell, so the process that writes is the very one that was started.
  const std::vector<Case> cases = {
      {.name = "HTTP error",
       .behaviour = "exit 22",
       .code = "update_check_failed",
       .message = curl_failed("exit code: 22"),
       .exit_status = 7},
      {.name = "size refused by curl",
       .behaviour = "exit 63",
       .code = "update_check_failed",
       .message = curl_failed("exit code: 63"),
       .exit_status = 7},
      {.name = "killed curl",
       .behaviour = "kill -9 $$",
       .code = "update_check_failed",
       .message = curl_failed("exit code: 137"),
       .exit_status = 7},
      {.name = "partial body and a failure",
       .behaviour = "printf '{\"sch'; exit 28",
       .code = "update_check_failed",
       .message = curl_failed("exit code: 28"),
       .exit_status = 7},
      {.name = "one byte over the limit",
       .behaviour = "head -c 65537 /dev/zero | tr '\\0' ' '",
       .code = "update_check_failed",
       .message = invalid,
       .exit_status = 7},
      // A body of unknown length never ends here; curl is stopped instead.
      {.name = "endless body",
       .behaviour = "exec cat /dev/zero",
       .code = "update_check_failed",
       .message = invalid,
       .exit_status = 7},
      {.name = "not JSON",
       .behaviour = "echo 'Not found'",
       .code = "update_check_failed",
       .message = invalid,
       .exit_status = 7},
  };
  for (const Case& c : cases) {
    StandInCurl curl(c.behaviour);
    // The time limit matters for the endless body: the check must return once it has read 65537
    // bytes. The script ignores "--max-time", so curl's own limit cannot end it.
    const auto start = std::chrono::steady_clock::now();
    auto result = run_update_check(false, curl.path());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.name;
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
    EXPECT_EQ(result.error().exit_status, c.exit_status) << c.name;
  }

  // Exactly the limit is still read whole.
  StandInCurl at_limit("cat \"$(dirname \"$0\")/pin\"");
  std::string pin = valid_pin("0.2.67");
  // Blanks after the object are accepted by the reader, so they can fill the body to exactly 65536
  // bytes and leave the pin valid.
  pin.append(kMaxPinBytes - pin.size(), ' ');
  at_limit.file("pin", pin);
  auto read = run_update_check(false, at_limit.path());
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(std::get<ReplyText>(*read).text, "TOLVE CLI 0.2.67 matches the published release.\n");
}

TEST(UpdateCheck, CurlThatCannotRun) {
  testing::TempDir dir;
  const fs::path plain = dir.path() / "curl";
  std::ofstream(plain) << "not a program\n";
  // Without execute permission the file is still a regular file, so it passes the path test and
  // fails when it is started.
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  // An absolute path with nothing there, a relative name and a folder. The relative name is
  // refused as it stands, without a search on PATH.
  for (const fs::path& missing : {dir.path() / "absent", fs::path("curl"), dir.path()}) {
    auto result = run_update_check(false, missing);
    ASSERT_FALSE(result.ok()) << missing;
    EXPECT_EQ(result.error().code, "curl_missing") << missing;
    EXPECT_EQ(result.error().exit_status, kExitFailure);
  }
  auto result = run_update_check(false, plain);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, "update_check_failed");
  EXPECT_EQ(result.error().exit_status, kExitFailure);
  // Only the start is compared, because the rest is the description of the system error.
  EXPECT_TRUE(result.error().message.starts_with("Could not start curl: "))
      << result.error().message;
}

}  // namespace
}  // namespace brackwen::cli
