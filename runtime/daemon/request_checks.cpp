/*
 * Takes the text of a local request apart and judges it, answering with optionals and booleans and
 * keeping no state. A credential header is cut by split_header_at_space, whose pair
 * bearer_credential then reads. A target is cut by split_origin_form, which neither decodes nor
 * judges the path; is_canonical_local_path does the judging and query_has_format_key looks into
 * the query.
 */
#include "runtime/daemon/request_checks.h"

#include <boost/url/parse.hpp>

#include "build_config.h"
#include "local-ipc/net/header_text.h"

namespace brackwen::daemon {

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Call it only with a character that is_hex accepts: anything else but a digit or "a" to "f" falls
// through to the last line and gives a meaningless number.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool is_unreserved_or_separator(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
         b == '.' || b == '_' || b == '~' || b == '/' || b == '\\' || b == 0;
}

bool segment_is_canonical(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const char c = segment[i];
    if (c == '\0' || c == '\\') return false;
    if (c != '%') continue;
    // Both digits must lie inside the segment: for "%4", 0 + 2 >= 2 refuses it before an index
    // past the end is read.
    if (i + 2 >= segment.size() || !is_hex(segment[i + 1]) || !is_hex(segment[i + 2])) {
      return false;
    }
    // An escape must not hide a byte that would change the path's meaning
    // or that has a plain spelling: one path, one spelling.
    const auto byte =
        static_cast<unsigned char>(hex_value(segment[i + 1]) * 16 + hex_value(segment[i + 2]));
    // "%41" gives 4 * 16 + 1 = 65, a plain "A", and is refused; "%25" gives 37, the percent sign,
    // and passes.
    if (is_unreserved_or_separator(byte)) return false;
    i += 2;
  }
  return true;
}

}  // namespace

std::optional<std::string> header_text(const LocalRequest& request, std::string_view name) {
  return net::single_header_text(request.headers, name);
}

std::optional<std::pair<std::string, std::string>> split_header_at_space(std::string_view text) {
  const auto blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(text.substr(0, blank)), std::string(text.substr(blank + 1))};
}

std::optional<std::string> bearer_credential(const std::pair<std::string, std::string>& pair) {
  static constexpr std::string_view kBearer = "bearer";
  // Equal length keeps the index below in range and refuses "Beare" and "Bearerx" alike.
  if (pair.first.size() != kBearer.size()) return std::nullopt;
  for (std::size_t i = 0; i < kBearer.size(); ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(pair.first[i])));
    if (c != kBearer[i]) return std::nullopt;
  }
  return pair.second;
}

bool is_canonical_local_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::string_view rest = path.substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    // Without a further slash the count is npos, so the whole rest is checked. "/" and a trailing
    // slash leave an empty last segment, which is refused.
    if (!segment_is_canonical(rest.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    rest = rest.substr(slash + 1);
  }
}

bool query_has_format_key(const std::optional<std::string>& query) {
  if (!query) return false;
  const std::string text = std::string("http://") + build::kLocalHost + "/?" + *query;
  auto url = boost::urls::parse_uri(text);
  // An unreadable query counts as a hit, so route_cached_read answers it with 400 instead of
  // serving it.
  if (!url) return true;
  for (const auto& param : url->params()) {
    if (param.key == "format") return true;
  }
  return false;
}

std::optional<TargetParts> split_origin_form(std::string_view target) {
  // Origin form begins with "/"; "*" and absolute forms carry no local path.
  if (target.empty() || (target.front() != '/' && target.front() != '?')) return std::nullopt;
  // "//host/..." would be read as an authority by a URL parser; here it is
  // a path whose first segment is empty, which the path check refuses.
  TargetParts parts;
  const auto question = target.find('?');
  parts.path = std::string(target.substr(0, question));
  // "/v1/x?" yields an empty query, not none, so a caller can still tell that a question mark was
  // there.
  if (question != std::string_view::npos) parts.query = std::string(target.substr(question + 1));
  if (parts.path.empty()) parts.path = "/";
  return parts;
}

}  // namespace brackwen::daemon
