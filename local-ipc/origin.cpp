/*
 * Turns a server address into one canonical text, or refuses it with an empty optional. The strict
 * entry point splits scheme, authority and path, refuses what a URL parser would rewrite, then
 * rebuilds the text from the parsed host, port and path. The forgiving entry point lower-cases the
 * scheme, uses the strict one as a gate, decodes and re-encodes host and path, and sends its own
 * result through the gate again. The functions share constants but no mutable state.
 */
#include "local-ipc/origin.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "local-ipc/url_host.h"
#include "local-ipc/utf8.h"

namespace brackwen::ipc {
namespace {

constexpr std::string_view kSchemeSeparator = "://";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Gives -1 for anything but a hex digit, so callers must test the result before combining two
// digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Takes an unsigned byte because both halves index kUpperHex: 0xC3 gives "%C3", while a negative
// char would index outside the table.
void append_escape(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 0xF]);
}

// Touches ASCII letters only, so the bytes of a UTF-8 sequence pass through intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Resumes after the inserted text, so a replacement is not scanned again. `from` must not be
// empty, since an empty match would be found forever.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

void trim_trailing_slashes(std::string_view& s) {
  while (s.ends_with('/')) s.remove_suffix(1);
}

void trim_trailing_slashes(std::string& s) {
  while (s.ends_with('/')) s.pop_back();
}

// A dot segment, possibly spelled with "%2e", or an escaped slash or
// backslash would each be rewritten by a URL parser.
bool is_refused_segment(std::string_view segment) {
  // Folding works on a copy, so an accepted segment keeps its spelling. Lower-casing first lets
  // one search find both "%2E" and "%2e"; ".%2E" becomes ".." and is refused.
  std::string folded = ascii_lower(segment);
  replace_all(folded, "%2e", ".");
  if (folded == "." || folded == "..") return true;
  return folded.find("%2f") != std::string::npos || folded.find("%5c") != std::string::npos;
}

// The URL Standard's path percent-encode set, for bytes that may still be in
// the path once controls, blanks, "?" and "#" have been refused.
bool is_path_encoded(unsigned char c) {
  // "%" is not in this set, so an escape already in the path is not escaped a second time.
  if (c >= 0x7F) return true;
  switch (c) {
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '^':
    case '`':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

// The port as the URL Standard reads it; an empty optional inside means no
// port (absent, empty or the scheme's default).
std::optional<std::optional<uint32_t>> parse_port(std::string_view text, uint32_t default_port) {
  // An empty text passes this test and is then read as "no port".
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  if (text.empty()) return std::optional<uint32_t>{};
  uint32_t value = 0;
  for (const char c : text) {
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Testing after each digit keeps the value small enough that a long digit string cannot
    // overflow. Leading zeros are harmless: "0443" gives 443.
    if (value > 65535) return std::nullopt;
  }
  if (value == default_port) return std::optional<uint32_t>{};
  return std::optional<uint32_t>{value};
}

}  // namespace

std::optional<std::string> normalize_origin(std::string_view text) {
  const size_t separator = text.find(kSchemeSeparator);
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = text.substr(0, separator);
  // The comparison is case-sensitive, so "HTTPS" is refused here; normalize_api_base lower-cases
  // the scheme before calling.
  if (scheme != "http" && scheme != "https") return std::nullopt;

  const auto code_points = decode_utf8(text);
  if (!code_points) return std::nullopt;
  // Code points are tested, not bytes: U+0085 must be caught, yet the byte 0x9C inside "Ü" (C3 9C)
  // must not be.
  for (const char32_t c : *code_points) {
    if (c <= 0x20 || (c >= 0x7F && c <= 0x9F) || c == U'\\') return std::nullopt;
  }

  const std::string_view rest = text.substr(separator + kSchemeSeparator.size());
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  std::string_view path =
      slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  // Trimming comes before the segment checks, so "api/v1///" is accepted while an empty segment in
  // front or in the middle is still refused below.
  trim_trailing_slashes(path);

  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  size_t start = 0;
  while (true) {
    const size_t end = path.find('/', start);
    // On the last segment `end` is npos, and substr cuts the oversized length at the end of the
    // path.
    if (is_refused_segment(path.substr(start, end - start))) return std::nullopt;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (path.find("//") != std::string_view::npos || path.starts_with('/')) return std::nullopt;

  // From here on the text is read as the URL Standard reads it. A "?" or "#"
  // anywhere would start a query or fragment (possibly an empty one), and the
  // authority cannot hold user information, so with both refused the
  // authority above is exactly the URL's host and port.
  if (text.find_first_of("?#") != std::string_view::npos) return std::nullopt;

  // Colons inside brackets belong to an IPv6 address: "[::1]:8080" splits at index 5. For "a:b:c"
  // the first colon wins and "b:c" then fails as a port.
  size_t port_colon = std::string_view::npos;
  bool inside_brackets = false;
  for (size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') inside_brackets = true;
    if (authority[i] == ']') inside_brackets = false;
    if (authority[i] == ':' && !inside_brackets) {
      port_colon = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, port_colon);
  if (host_text.empty()) return std::nullopt;
  const auto host = parse_url_host(host_text);
  if (!host) return std::nullopt;
  const uint32_t default_port = scheme == "https" ? 443 : 80;
  const auto port = parse_port(
      port_colon == std::string_view::npos ? std::string_view{} : authority.substr(port_colon + 1),
      default_port);
  if (!port) return std::nullopt;

  if (scheme == "http" && !host->is_loopback()) return std::nullopt;

  std::string result(scheme);
  result += kSchemeSeparator;
  result += host->serialized;
  if (*port) {
    result += ':';
    result += std::to_string(**port);
  }
  result += '/';
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_path_encoded(byte)) {
      append_escape(result, byte);
    } else {
      result.push_back(c);
    }
  }
  trim_trailing_slashes(result);
  return result;
}

std::optional<std::string> normalize_api_base(std::string_view text) {
  const size_t separator = text.find(kSchemeSeparator);
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string scheme = ascii_lower(text.substr(0, separator));
  const std::string_view rest = text.substr(separator + kSchemeSeparator.size());
  // Only the verdict is used. The normalized text would hold "xn--bcher-kva", where this function
  // keeps "b%C3%BCcher".
  if (!normalize_origin(scheme + std::string(kSchemeSeparator) + std::string(rest))) {
    return std::nullopt;
  }

  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path =
      slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);

  const auto decoded_host = percent_decode_strict(authority);
  if (!decoded_host) return std::nullopt;
  auto host = utf8_lower_full(*decoded_host);
  if (!host) return std::nullopt;
  const std::string_view default_port = scheme == "https" ? ":443" : ":80";
  // The port is still part of this text, so it is dropped as a suffix: "[::1]:443" becomes
  // "[::1]".
  if (host->ends_with(default_port)) host->resize(host->size() - default_port.size());
  while (host->ends_with(':')) host->pop_back();

  // Decoding and encoding again gives one spelling: "a%7e%41" becomes "a~A" and "%3f" becomes
  // "%3F". A malformed escape, which normalize_origin leaves in a path, is refused here.
  const auto decoded_path = percent_decode_strict(path);
  if (!decoded_path) return std::nullopt;

  std::string result = scheme;
  result += kSchemeSeparator;
  result += percent_encode_except(*host, kHostKeepSet);
  result += '/';
  result += percent_encode_except(*decoded_path, kPathKeepSet);
  trim_trailing_slashes(result);
  // Removed once and in lower case only: "/v1/v1" leaves "/v1", and "/V1" stays. The slashes must
  // be gone first for "/v1/" to match.
  if (result.ends_with("/v1")) result.resize(result.size() - 3);

  // The promise that the result passes normalize_origin rests on this second check, made after
  // decoding and cutting.
  if (!normalize_origin(result)) return std::nullopt;
  return result;
}

// Decodes in a single pass, so produced bytes are not read again: "%2541" gives "%41".
std::optional<std::string> percent_decode_strict(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '%') {
      out.push_back(bytes[i]);
      continue;
    }
    if (bytes.size() - i < 3) return std::nullopt;
    const int high = hex_value(bytes[i + 1]);
    const int low = hex_value(bytes[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// Expects decoded bytes: unless `keep_set` holds "%", text that is already escaped is escaped
// twice, "%3F" becoming "%253F".
std::string percent_encode_except(std::string_view bytes, std::string_view keep_set) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(byte) || keep_set.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      append_escape(out, byte);
    }
  }
  return out;
}

}  // namespace brackwen::ipc
