// The published release pin: the one JSON file that names the current release
// of the suite, its two download folders and the packages of each platform.
// A pin that does not hold exactly that is refused before its version is
// believed.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/output/cli_error.h"
#include "local-ipc/base/result.h"

namespace brackwen::cli {

// The platform word of this build's packages.
#if defined(__x86_64__)
inline constexpr std::string_view kPinPlatformKey = "linux-x64";
#elif defined(__aarch64__)
inline constexpr std::string_view kPinPlatformKey = "linux-arm64";
#else
#error "no release packages are published for this architecture"
#endif

// Largest pin accepted, in bytes.
inline constexpr std::size_t kMaxPinBytes = 65536;

struct ReleaseVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;

  auto operator<=>(const ReleaseVersion&) const = default;
};

// Three canonical unsigned 32-bit decimal numbers joined by "." (no sign, no
// leading zero but in "0"); anything else gives none.
std::optional<ReleaseVersion> parse_release_version(std::string_view text);

// Whether the member `component` of a target entry is the artifact
// "tolve-<component>-<key>.<extension>" with a size from 1 byte to 256 MiB
// and a lower-case SHA-256.
bool check_pin_target(const Json& entry, std::string_view key, std::string_view component,
                      std::string_view extension);

// Whether a target entry lists the complete suite of the platform `key`.
bool check_pin_platform(const Json& entry, std::string_view key);

// The pin's version text, once the body is one JSON object with schema 1, a
// release version, the two release folders of that version and a valid
// team identifier, and lists the complete suite of `platform_key`; otherwise
// "update_check_failed" (invalid pin) or "update_unavailable".
Result<std::string, CliError> read_release_pin(std::string_view body,
                                               std::string_view platform_key);

// "update_check_failed" for a pin that is not the expected document.
CliError invalid_pin_error();

// "exit code: N", or "exit code: 0x" and eight hex digits when the code's
// highest bit is set.
std::string describe_exit_code(int code);

}  // namespace brackwen::cli
