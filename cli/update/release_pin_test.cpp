/*
 * Checks how the text of a release pin is accepted or refused, and how an accepted version is
 * reported against the version of this build. The pin tests take one pin that this build accepts,
 * make one edit and pass the serialized text to read_release_pin, so a failing case points at one
 * rule. Refusals fall into two codes, one for a bad pin and one for a pin without a usable suite
 * for this platform. The expected outcomes spell out 0.2.67 as this build's own version and must
 * move along with it.
 */
#include "cli/update/release_pin.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "build_config.h"
#include "cli/update/update_check.h"

namespace brackwen::cli {
namespace {

// 64 lowercase hex digits, the length of a SHA-256 digest. The "sha upper" case swaps the first
// digit for "A" and keeps the other 63, so the length stays right and just the letter case is
// wrong.
constexpr char kSha[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The size 1024 lies between the refused 0 and the largest accepted size, 268435456, so a case
// that edits another member is not refused for its size.
Json artifact(const std::string& name) {
  return Json{{"name", name}, {"size", 1024}, {"sha256", kSha}};
}

// A pin this build accepts, for version `v`.
Json valid_pin(const std::string& v = "0.2.67") {
  Json pin = Json::object();
  pin["schema"] = 1;
  pin["version"] = v;
  // Both the order and the version inside the addresses count: the cases below expect a refusal
  // when the two change places or when they come from a 0.2.66 pin.
  pin["bases"] = Json::array({std::string(build::kDefaultWebOrigin) + "/release/" + v + "/",
                              std::string(build::kReleaseDownloadRoot) + "runtime-v" + v + "/"});
  const std::string key(kPinPlatformKey);
  // Indexing creates the missing "targets" and platform objects on first use.
  pin["targets"][key]["runtime"] = artifact("tolve-runtime-" + key + ".tar.gz");
  pin["targets"][key]["desktop"] = artifact("tolve-desktop-" + key + ".zip");
  return pin;
}

TEST(ReleasePin, ReleaseVersionRule) {
  // A part may be as large as 4294967295, the top of 32 bits, and one more is refused. A leading
  // zero as in "068" is refused while a lone 0 is fine, and signs, blanks and a "v" are not
  // skipped.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0.2.67", true},   {"0.2.0", true},     {"4294967295.0.1", true}, {"0.2.068", false},
      {"0.2", false},     {"0.2.67.1", false}, {"+0.2.67", false},       {"0.2.4294967296", false},
      {"0..67", false},   {"", false},         {"0.2.67 ", false},       {"v0.2.67", false},
      {"0.-2.67", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(parse_release_version(text).has_value(), valid) << text;
  }
  // As text "0.10.0" would sort before "0.2.67"; compared by number, 10 is greater than 2.
  EXPECT_LT(*parse_release_version("0.2.67"), *parse_release_version("0.10.0"));
}

TEST(ReleasePin, DocumentRules) {
  const std::string key(kPinPlatformKey);
  // One edit to an otherwise valid pin and the error code it must lead to.
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    std::string code;  // empty: accepted
  };
  // The first code is for faults in the pin's general members, such as schema, version, bases or
  // team id. The second is for a sound pin whose entry for this platform is absent or has a bad
  // artifact.
  const std::string invalid = "update_check_failed";
  const std::string incomplete = "update_unavailable";
  // The return type is spelled out because a plain lambda would return a copy, and the edits would
  // then miss the pin under test.
  auto desktop = [key](Json& pin) -> Json& { return pin["targets"][key]["desktop"]; };
  const std::vector<Case> cases = {
      {"valid", [](Json&) {}, ""},
      {"team id null", [](Json& p) { p["macosTeamId"] = nullptr; }, ""},
      {"team id", [](Json& p) { p["macosTeamId"] = "ABCDE12345"; }, ""},
      {"largest size", [&](Json& p) { desktop(p)["size"] = 268435456; }, ""},
      {"extra members", [](Json& p) { p["note"] = "x"; }, ""},
      {"bad version", [](Json& p) { p["version"] = "0.2.068"; }, invalid},
      {"version number", [](Json& p) { p["version"] = 2; }, invalid},
      {"schema 2", [](Json& p) { p["schema"] = 2; }, invalid},
      {"schema text", [](Json& p) { p["schema"] = "1"; }, invalid},
      {"schema fraction", [](Json& p) { p["schema"] = 1.0; }, invalid},
      {"no schema", [](Json& p) { p.erase("schema"); }, invalid},
      {"bases swapped", [](Json& p) { std::swap(p["bases"][0], p["bases"][1]); }, invalid},
      {"third base", [](Json& p) { p["bases"].push_back("https://x/"); }, invalid},
      {"bases of another version", [](Json& p) { p["bases"] = valid_pin("0.2.66")["bases"]; },
       invalid},
      {"team id lower", [](Json& p) { p["macosTeamId"] = "abcde12345"; }, invalid},
      {"team id short", [](Json& p) { p["macosTeamId"] = "ABCDE1234"; }, invalid},
      {"team id number", [](Json& p) { p["macosTeamId"] = 7; }, invalid},
      {"size 0", [&](Json& p) { desktop(p)["size"] = 0; }, incomplete},
      {"size too big", [&](Json& p) { desktop(p)["size"] = 268435457; }, incomplete},
      {"size fraction", [&](Json& p) { desktop(p)["size"] = 1.5; }, incomplete},
      {"size text", [&](Json& p) { desktop(p)["size"] = "1024"; }, incomplete},
      {"size negative", [&](Json& p) { desktop(p)["size"] = -1; }, incomplete},
      {"sha upper", [&](Json& p) { desktop(p)["sha256"] = "A" + std::string(kSha + 1); },
       incomplete},
      {"windows name", [&](Json& p) { desktop(p)["name"] = "tolve-desktop-" + key + ".exe"; },
       incomplete},
      {"no runtime", [&](Json& p) { p["targets"][key].erase("runtime"); }, incomplete},
      {"no targets", [](Json& p) { p.erase("targets"); }, incomplete},
      {"other platform only",
       [&](Json& p) {
         // The entry is copied before its key is erased, so the pin still lists a full suite, just
         // not under this platform's key.
         p["targets"]["other"] = p["targets"][key];
         p["targets"].erase(key);
       },
       incomplete},
  };
  for (const Case& c : cases) {
    // A fresh pin for each case keeps edits from adding up. It goes through dump() because the
    // reader takes text; 1.0 is written as "1.0" and so still arrives as a fraction.
    Json pin = valid_pin();
    c.change(pin);
    auto read = read_release_pin(pin.dump(), kPinPlatformKey);
    if (c.code.empty()) {
      EXPECT_TRUE(read.ok()) << c.name;
      continue;
    }
    // The error may be read only after a failure, so this assertion ends the test instead of going
    // on to error().
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.error().code, c.code) << c.name;
    EXPECT_EQ(read.error().exit_status, kExitUnavailable) << c.name;
  }
  // Only "targets" is removed, so the version can still be read and named in the message.
  auto incomplete_error = read_release_pin(
      [] {
        Json pin = valid_pin();
        pin.erase("targets");
        return pin.dump();
      }(),
      kPinPlatformKey);
  EXPECT_EQ(incomplete_error.error().message,
            "The published TOLVE 0.2.67 pin does not list the complete " + key +
                " suite. Nothing was changed.");
}

TEST(ReleasePin, BodyMustBeOneObject) {
  const std::string pin = valid_pin().dump();
  // Besides the empty body these are text after the object, an array around it, a member given
  // twice, and an object without its opening brace.
  for (const std::string& body :
       {std::string(""), pin + " x", "[" + pin + "]",
        std::string(R"({"version":"0.2.67","version":"0.2.67"})"), pin.substr(1)}) {
    auto read = read_release_pin(body, kPinPlatformKey);
    ASSERT_FALSE(read.ok()) << body;
    EXPECT_EQ(read.error().message,
              "TOLVE's published release pin is missing or invalid. Nothing was changed.");
  }
  // Blanks, tabs and line ends around the object are plain JSON whitespace, unlike the " x"
  // refused above.
  EXPECT_TRUE(read_release_pin(" \r\n" + pin + "\n\t", kPinPlatformKey).ok());
}

TEST(ReleasePin, WindowsDesktopExtras) {
  // check_pin_platform takes the platform as an argument, so the Windows rules are tested on a
  // build for any platform.
  Json entry;
  entry["runtime"] = artifact("tolve-runtime-windows-x64.zip");
  entry["desktop"] = artifact("tolve-desktop-windows-x64.exe");
  entry["desktop"]["uninstallKey"] = "TOLVE";
  for (const char* member : {"appSha256", "uninstallerSha256", "noticeSha256"}) {
    entry["desktop"][member] = kSha;
  }
  EXPECT_TRUE(check_pin_platform(entry, "windows-x64"));
  // The same entry fails under another platform than the one its file names carry.
  EXPECT_FALSE(check_pin_platform(entry, "linux-x64"));
  // Each bad entry is a copy, so the next one starts from the good entry again. The uninstall key
  // is matched with its letter case.
  Json lower_key = entry;
  lower_key["desktop"]["uninstallKey"] = "Tolve";
  EXPECT_FALSE(check_pin_platform(lower_key, "windows-x64"));
  Json no_notice = entry;
  no_notice["desktop"].erase("noticeSha256");
  EXPECT_FALSE(check_pin_platform(no_notice, "windows-x64"));
}

TEST(ReleasePin, ExitCodeText) {
  EXPECT_EQ(describe_exit_code(22), "exit code: 22");
  EXPECT_EQ(describe_exit_code(137), "exit code: 137");
  // 0xC0000005 does not fit a positive 32-bit int and becomes -1073741819, yet the text must show
  // the unsigned value in hex.
  EXPECT_EQ(describe_exit_code(static_cast<int>(0xC0000005U)), "exit code: 0xc0000005");
}

TEST(ReleasePin, CheckOutcomes) {
  struct Case {
    std::string pinned;
    std::string status;
    std::string message;
  };
  // Read against 0.2.67, 0.2.9 is the older release because 9 is less than 67, though it would
  // sort later as text.
  const std::vector<Case> cases = {
      {"0.2.67", "already-current", "TOLVE CLI 0.2.67 matches the published release.\n"},
      {"0.10.0", "update-available",
       "TOLVE 0.10.0 is available (CLI 0.2.67). Run 'tolve update' to install it.\n"},
      {"0.2.9", "installed-newer", "TOLVE CLI 0.2.67 is newer than the published release 0.2.9.\n"},
  };
  for (const Case& c : cases) {
    // std::get throws if the reply holds the other kind, so these lines also check that the flag
    // picks the right form.
    EXPECT_EQ(std::get<ReplyText>(release_check_output(c.pinned, false)).text, c.message);
    EXPECT_EQ(std::get<Json>(release_check_output(c.pinned, true)).dump(),
              R"({"pinned_version":")" + c.pinned + R"(","status":")" + c.status +
                  R"(","version":"0.2.67"})");
  }
}

}  // namespace
}  // namespace brackwen::cli
