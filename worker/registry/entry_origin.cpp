/*
 * Parses, compares and checks http and https origin texts. parse_api_origin splits a text into
 * scheme, host and port, and canonical_api_origin and is_stored_api_origin build on it.
 * validate_worker_api_origin takes a stricter path: bare_authority rules out anything beyond host
 * and port, and is_canonical then asks that normalizing changes nothing. Both paths lean on
 * ipc::normalize_origin, and no state is kept between calls.
 */
#include "worker/registry/entry_origin.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "local-ipc/origin.h"
#include "local-ipc/platform/ip_text.h"
#include "worker/registry/text_rules.h"

namespace brackwen::worker {
namespace {

constexpr std::size_t kOriginMaxBytes = 512;
constexpr std::string_view kSchemeSeparator = "://";

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// The authority of a canonical origin text: everything after "://", which
// must hold no path, query, fragment or user information.
std::optional<std::string_view> bare_authority(std::string_view text, std::string_view scheme) {
  // The prefix test comes first because substr throws when its start lies past the end of the
  // text.
  if (!text.starts_with(scheme) || text.substr(scheme.size(), 3) != kSchemeSeparator) {
    return std::nullopt;
  }
  const std::string_view authority = text.substr(scheme.size() + kSchemeSeparator.size());
  if (authority.empty() || authority.find_first_of("/?#@\\") != std::string_view::npos) {
    return std::nullopt;
  }
  return authority;
}

bool is_canonical(std::string_view text) {
  const auto normal = ipc::normalize_origin(text);
  return normal && *normal == text;
}

}  // namespace

std::optional<OriginParts> parse_api_origin(std::string_view text) {
  if (!is_printable_text(text, kOriginMaxBytes)) return std::nullopt;
  if (text.find_first_of("#?") != std::string_view::npos) return std::nullopt;
  if (text.ends_with('/')) text.remove_suffix(1);
  const std::size_t separator = text.find(kSchemeSeparator);
  if (separator == std::string_view::npos) return std::nullopt;
  OriginParts parts;
  parts.scheme = ascii_lower(text.substr(0, separator));
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
  const std::string_view rest = text.substr(separator + kSchemeSeparator.size());
  if (rest.find('/') != std::string_view::npos) return std::nullopt;
  if (!ipc::normalize_origin(parts.scheme + std::string(kSchemeSeparator) + std::string(rest))) {
    return std::nullopt;
  }
  // The colons inside an IPv6 literal are not port separators, so the port is looked for only
  // after the closing bracket: "[::1]:9000" gives host "[::1]" and port "9000".
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = rest.substr(0, close + 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      parts.port = after.substr(1);
    }
  } else {
    const std::size_t colon = rest.rfind(':');
    parts.host = rest.substr(0, colon);
    if (colon != std::string_view::npos) parts.port = rest.substr(colon + 1);
  }
  if (parts.scheme == "http") {
    std::string_view host = parts.host;
    const bool named_localhost = ascii_lower(host) == "localhost";
    // The brackets come off the local view alone; parts.host keeps them for the canonical text.
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    if (!named_localhost && !is_loopback_ip(host)) return std::nullopt;
  }
  return parts;
}

std::optional<std::string> canonical_api_origin(std::string_view text) {
  auto parts = parse_api_origin(text);
  if (!parts) return std::nullopt;
  std::string canonical = parts->scheme + std::string(kSchemeSeparator) + ascii_lower(parts->host);
  // Ports compare as text: an https host with "443" loses its port, while "8443" stays.
  const bool default_port = (parts->scheme == "https" && parts->port == "443") ||
                            (parts->scheme == "http" && parts->port == "80");
  if (!parts->port.empty() && !default_port) canonical += ":" + parts->port;
  return canonical;
}

bool is_stored_api_origin(std::string_view text) {
  auto parts = parse_api_origin(text);
  // parts->scheme is already lower case, so a text that begins "HTTPS" fails the prefix test; an
  // upper-case host or a default port still passes.
  return parts && text.starts_with(parts->scheme) && !text.ends_with('/');
}

bool is_loopback_ip(std::string_view host) {
  if (auto v4 = ipc::parse_ipv4_text(host)) return (*v4)[0] == 127;
  const auto parsed = ipc::parse_ipv6_text(host);
  if (!parsed) return false;
  const std::array<unsigned char, 16>& v6 = *parsed;
  static constexpr std::array<unsigned char, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                              0, 0, 0, 0, 0, 0, 0, 1};
  if (v6 == kLoopback) return true;
  static constexpr std::array<unsigned char, 12> kMappedPrefix = {0, 0, 0, 0, 0,    0,
                                                                  0, 0, 0, 0, 0xff, 0xff};
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), v6.begin()) && v6[12] == 127;
}

bool is_loopback_http_origin(std::string_view text) {
  const auto authority = bare_authority(text, "http");
  if (!authority) return false;
  const std::size_t colon = authority->rfind(':');
  if (colon == std::string_view::npos || colon + 1 == authority->size()) return false;
  const auto host = ipc::parse_ipv4_text(authority->substr(0, colon));
  if (!host || (*host)[0] != 127) return false;
  return is_canonical(text);
}

bool validate_worker_api_origin(std::string_view text) {
  if (is_loopback_http_origin(text)) return true;
  return bare_authority(text, "https").has_value() && is_canonical(text);
}

}  // namespace brackwen::worker
