/*
 * Validates a release pin and gives back its version text, and supplies the version parser and
 * exit code wording that the installer result mapping uses. read_release_pin parses the body,
 * checks the version first because the expected folders are built from it, then checks the
 * remaining top-level members and the packages of one platform. Lookups go through member_or_null,
 * so an absent member arrives as null and fails the type test that follows, except where null is
 * allowed.
 */
#include "cli/update/release_pin.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "local-ipc/json_strict.h"

namespace brackwen::cli {

namespace {

// 256 * 1024 * 1024 bytes; the limit itself is still accepted.
constexpr std::uint64_t kMaxArtifactBytes = 268435456;
constexpr std::size_t kTeamIdLength = 10;

// Returns a reference into `value` or to the shared null, so the document must outlive the result.
// Since a null input gives null again, lookups can be nested without a test between them.
const Json& member_or_null(const Json& value, std::string_view name) {
  // Static because a reference to it is returned; a plain local would dangle.
  static const Json kNull;
  if (!value.is_object()) return kNull;
  auto found = value.find(name);
  return found == value.end() ? kNull : *found;
}

bool is_lower_sha256(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  // Upper-case digits are refused, so a checksum has one accepted spelling.
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool is_team_id(const Json& value) {
  // The identifier is optional: both an absent member and an explicit null pass.
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() == kTeamIdLength && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
         });
}

// A JSON integer (never a fraction or an exponent) within the artifact limits.
bool is_artifact_size(const Json& value) {
  // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
  // too, so this test comes first. 1.0 and 1e3 are stored as floating point and reach the final
  // false.
  if (value.is_number_unsigned()) {
    const auto size = value.get<std::uint64_t>();
    return size >= 1 && size <= kMaxArtifactBytes;
  }
  if (value.is_number_integer()) {
    const auto size = value.get<std::int64_t>();
    return size >= 1 && size <= static_cast<std::int64_t>(kMaxArtifactBytes);
  }
  return false;
}

std::optional<std::uint32_t> canonical_number(std::string_view part) {
  // "0" passes while "067" and an empty part do not, which leaves one spelling for each number.
  if (part.empty() || (part.size() > 1 && part.front() == '0')) return std::nullopt;
  if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
  // Catches overflow: 4294967295 fits, 4294967296 makes from_chars report an error.
  if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return number;
}

}  // namespace

CliError invalid_pin_error() {
  return new_cli_error(kExitUnavailable, "update_check_failed",
                       "TOLVE's published release pin is missing or invalid. Nothing was changed.");
}

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
  std::uint32_t numbers[3];
  std::size_t count = 0;
  std::size_t start = 0;
  // For "0.2.67" the passes read 0, 2 and 67; the last finds no dot and leaves the loop. "1.2."
  // fails on the empty part after its last dot.
  for (;;) {
    const std::size_t dot = text.find('.', start);
    if (count == 3) return std::nullopt;
    auto number = canonical_number(
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Reached with fewer than three parts for text such as "1.2".
  if (count != 3) return std::nullopt;
  return ReleaseVersion{numbers[0], numbers[1], numbers[2]};
}

bool check_pin_target(const Json& entry, std::string_view key, std::string_view component,
                      std::string_view extension) {
  const Json& artifact = member_or_null(entry, component);
  const Json& name = member_or_null(artifact, "name");
  // For the runtime of linux-x64 the name must be exactly "tolve-runtime-linux-x64.tar.gz".
  if (!name.is_string() || name.get_ref<const std::string&>() !=
                               fmt::format("tolve-{}-{}.{}", component, key, extension)) {
    return false;
  }
  return is_artifact_size(member_or_null(artifact, "size")) &&
         is_lower_sha256(member_or_null(artifact, "sha256"));
}

bool check_pin_platform(const Json& entry, std::string_view key) {
  // The package formats depend on the platform: tar.gz and zip here, zip and exe for Windows,
  // where the desktop entry must also carry the uninstall key and three more checksums.
  if (!key.starts_with("windows-")) {
    return check_pin_target(entry, key, "runtime", "tar.gz") &&
           check_pin_target(entry, key, "desktop", "zip");
  }
  if (!check_pin_target(entry, key, "runtime", "zip") ||
      !check_pin_target(entry, key, "desktop", "exe")) {
    return false;
  }
  const Json& desktop = member_or_null(entry, "desktop");
  const Json& uninstall_key = member_or_null(desktop, "uninstallKey");
  if (!uninstall_key.is_string() || uninstall_key.get_ref<const std::string&>() != "TOLVE") {
    return false;
  }
  return is_lower_sha256(member_or_null(desktop, "appSha256")) &&
         is_lower_sha256(member_or_null(desktop, "uninstallerSha256")) &&
         is_lower_sha256(member_or_null(desktop, "noticeSha256"));
}

Result<std::string, CliError> read_release_pin(std::string_view body,
                                               std::string_view platform_key) {
  auto parsed = ipc::parse_json_strict(body);
  if (!parsed) return fail(invalid_pin_error());
  // `pin`, and `text` below, refer into `parsed`, which therefore has to stay alive and unchanged
  // until the return.
  const Json& pin = *parsed;

  const Json& version = member_or_null(pin, "version");
  if (!version.is_string()) return fail(invalid_pin_error());
  const std::string& text = version.get_ref<const std::string&>();
  // Checked before the text goes into the folder addresses and the error message.
  if (!parse_release_version(text)) return fail(invalid_pin_error());

  const std::string first_base = fmt::format("{}/release/{}/", build::kDefaultWebOrigin, text);
  const std::string second_base = fmt::format("{}runtime-v{}/", build::kReleaseDownloadRoot, text);

  const Json& schema = member_or_null(pin, "schema");
  // The type test is needed because the library treats 1.0 and 1 as equal.
  if (!(schema.is_number_integer() && schema == 1)) return fail(invalid_pin_error());
  const Json& bases = member_or_null(pin, "bases");
  // Order counts: the same two folders the other way round are refused.
  if (!bases.is_array() || bases.size() != 2 || bases[0] != first_base || bases[1] != second_base) {
    return fail(invalid_pin_error());
  }
  if (!is_team_id(member_or_null(pin, "macosTeamId"))) return fail(invalid_pin_error());

  const Json& entry = member_or_null(member_or_null(pin, "targets"), platform_key);
  // A missing "targets" member or platform also ends here, as "update_unavailable" and not as an
  // invalid pin.
  if (!check_pin_platform(entry, platform_key)) {
    return fail(new_cli_error(
        kExitUnavailable, "update_unavailable",
        fmt::format("The published TOLVE {} pin does not list the complete {} suite. Nothing "
                    "was changed.",
                    text, platform_key)));
  }
  // Copied into the result before `parsed` is destroyed.
  return text;
}

std::string describe_exit_code(int code) {
  // The conversion keeps the bit pattern, so -1 is shown as 0xffffffff, while 137 stays decimal.
  const auto bits = static_cast<std::uint32_t>(code);
  if ((bits & 0x80000000U) != 0) return fmt::format("exit code: 0x{:08x}", bits);
  return fmt::format("exit code: {}", code);
}

}  // namespace brackwen::cli
