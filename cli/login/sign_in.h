// The device sign-in's records as tolve reads them from the Daemon's
// answers, the printed form of the signed-in Human, the page query of list
// commands and the opening of the sign-in page.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cli/login/records.h"

namespace brackwen::cli {

// The device authorization grant. Holds the device code: never print it.
struct Grant {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;
};

struct HumanProfile {
  std::string id;
  std::string display_name;
  std::string email;
  std::string status;
  std::optional<std::string> avatar_url;
};

// Holds a bearer token: never print it.
struct DeviceSession {
  std::string token;
  std::chrono::sys_time<std::chrono::nanoseconds> expires_at{};
  HumanProfile user;
};

// One JSON object with only blanks after it, nested at most 128 levels;
// undeclared members are skipped, a declared one given twice fails.
RecordResult<Grant> parse_device_grant_json(std::string_view body);
RecordResult<DeviceSession> parse_device_session_json(std::string_view body);

// `id`, `display_name`, `email`, `status`, and `avatar_url` only when there
// is a picture.
Json serialize_human_profile(const HumanProfile& profile);

// The kept page options ("before", "cursor", "kind", "latest", "limit",
// non-empty values) in name order, form-encoded and joined by "&".
std::string serialize_query_pairs(const std::map<std::string, std::string>& options);

// The opener tolve runs for a web page.
inline constexpr char kBrowserOpener[] = "/usr/bin/xdg-open";

// Opens an http or https URL without user information, in its normalised
// form, with `opener` (the URL its only argument). False when the URL is
// refused or the opener could not be started; never loud.
bool open_url_in_browser(std::string_view url,
                         const std::filesystem::path& opener = kBrowserOpener);

// The form the opener is given: lower-case scheme and host, "/" for an
// empty path; none for a URL that is not opened.
std::optional<std::string> browser_url(std::string_view url);

}  // namespace brackwen::cli
