/*
 * Turns a method, path and options given by the user into a request plan for the daemon's /v1/
 * API. The path is cut at the first "?" and its two halves are held to different rules: plain
 * unescaped segments before it, well-formed escapes and no "format" name after it. Only a path
 * that passes both is matched against the refused endpoints, which lets that matching compare text
 * exactly. Headers and the body file come last, so a request refused earlier never reads the file.
 */
#include "cli/commands/api_request.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <vector>

#include "cli/commands/validators.h"
#include "cli/output/whitespace.h"

namespace brackwen::cli {

namespace {

constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};

CliError path_error() {
  return invalid_usage_error(
      "Use a relative, canonical /v1/ path with unescaped identifiers and no fragment.");
}

CliError query_error() {
  return invalid_usage_error(
      "Use a valid query string and select the representation with --json or --prompt, not "
      "format.");
}

// The cast matters where char is signed: bytes above 0x7f would otherwise compare as negative
// numbers. Blanks and control characters fall outside the range.
bool is_visible_ascii(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x21 && u <= 0x7e;
}

// "%" is left out, so an identifier can't be spelled in escaped form and slip past the endpoint
// comparisons.
bool is_segment_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty pieces are kept, and the result has at least one element even for empty text: "a//b" gives
// "a", "" and "b". Callers rely on both, to notice doubled slashes and to use front(). The pieces
// are views into `text`.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// A form-encoded name: "+" is a blank, "%XX" a byte (checked beforehand).
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Names are compared after decoding, so "form%61t=x" is refused like "format=x": %61 is 6 * 16 + 1
// = 97, the letter "a". A name without "=" is compared whole.
bool sound_query(std::string_view query) {
  // Pairs are split at "&" alone, so in "a=1;format=x" the only name seen would be "a". Refusing
  // ";" keeps that spelling out.
  if (query.find(';') != std::string_view::npos) return false;
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (query[i] != '%') continue;
    // Both digits must lie inside the query; "%4" at its end is refused. form_decode can then take
    // each "%" as a full escape.
    if (i + 2 >= query.size() || hex_value(query[i + 1]) < 0 || hex_value(query[i + 2]) < 0) {
      return false;
    }
  }
  for (std::string_view pair : split(query, '&')) {
    if (pair.empty()) continue;
    if (form_decode(pair.substr(0, pair.find('='))) == "format") return false;
  }
  return true;
}

// Needs a non-empty `segments`, already checked. The first names close whole families for every
// method, while the two POST cases leave other methods on the same paths open.
bool refused_endpoint(std::string_view method, std::string_view path_part,
                      const std::vector<std::string_view>& segments) {
  const std::string_view first = segments.front();
  if (first == "auth" || first == "realtime" || first == "webhooks") return true;
  if (segments.size() >= 2 && first == "mobile" && segments[1] == "realtime") return true;
  if (path_part == "/v1/github/callback" || path_part == "/v1/github/connect") return true;
  if (method == "POST" &&
      (path_part == "/v1/attachments" || path_part == "/v1/agent/connections")) {
    return true;
  }
  return segments.size() == 3 && first == "attachments" && segments[2] == "content";
}

// Inner blanks are allowed but not leading or trailing ones. Limiting the rest to printable ASCII
// keeps line breaks out, which could otherwise start another header.
bool sound_if_match(std::string_view value) {
  return !value.empty() && trim_whitespace(value) == value &&
         std::all_of(value.begin(), value.end(), [](char c) {
           const auto u = static_cast<unsigned char>(c);
           return u >= 0x20 && u <= 0x7e;
         });
}

}  // namespace

Result<RequestPlan, CliError> build_api_request(std::string_view method_text, std::string_view path,
                                                bool prompt, const OptionMap& options) {
  std::string method(method_text);
  // Only ASCII letters are raised, independent of the locale, so "get" is accepted as GET.
  for (char& c : method) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods)) {
    return fail(invalid_usage_error("METHOD must be GET, POST, PUT, PATCH, or DELETE."));
  }

  const std::size_t question = path.find('?');
  const std::string_view path_part = path.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : path.substr(question + 1);

  // The fragment and character tests cover the whole text, query included, but the grammar is
  // applied to the path part alone here, so that a bad query can still get its own message below.
  if (!path_part.starts_with("/v1/") || path.find('#') != std::string_view::npos ||
      !std::all_of(path.begin(), path.end(), is_visible_ascii) ||
      !boost::urls::parse_origin_form(path_part)) {
    return fail(path_error());
  }
  // Skips the four characters of "/v1/", whose presence was just checked. A bare "/v1/" leaves one
  // empty segment and is refused in the loop, as is a trailing slash.
  const std::vector<std::string_view> segments = split(path_part.substr(4), '/');
  for (std::string_view segment : segments) {
    if (segment.empty() || segment == "." || segment == ".." ||
        !std::all_of(segment.begin(), segment.end(), is_segment_char)) {
      return fail(path_error());
    }
  }
  if (!sound_query(query)) return fail(query_error());
  // The query's own rules speak first; the grammar then refuses what is left.
  if (!boost::urls::parse_origin_form(path)) return fail(path_error());

  if (refused_endpoint(method, path_part, segments)) {
    return fail(invalid_usage_error(
        "This credential, provider, or binary attachment endpoint is not supported by api "
        "request."));
  }
  if (segments.size() == 4 && segments[0] == "posts" && segments[2] == "attachments" && !prompt) {
    return fail(invalid_usage_error(
        "Use --prompt for post attachment metadata. Binary downloads are not implemented."));
  }
  std::uint16_t expected_status = 0;
  // Matches DELETE on /v1/agent/connections/ plus one identifier, the only request here given a
  // fixed success status; the others keep 0.
  if (method == "DELETE" && segments.size() == 3 && segments[0] == "agent" &&
      segments[1] == "connections") {
    if (prompt) {
      return fail(invalid_usage_error(
          "Agent revocation does not support --prompt through the local Daemon."));
    }
    expected_status = 204;
  }

  // An empty query drops its "?" as well: "/v1/posts?" is planned as "/v1/posts".
  RequestPlan plan = new_request_plan(method, query.empty() ? path_part : path,
                                      prompt ? ReadMode::kPrompt : ReadMode::kJson);
  plan.expected_status = expected_status;

  auto key = validate_idempotency_key(options);
  if (!key) return fail(std::move(key).error());
  plan.idempotency_key = std::move(*key);

  if (auto if_match = options.find("if-match"); if_match != options.end()) {
    if (!sound_if_match(if_match->second)) {
      return fail(invalid_usage_error(
          "--if-match must be a nonempty HTTP header value without control characters."));
    }
    plan.if_match = if_match->second;
  }
  if (auto body_file = options.find("body-file"); body_file != options.end()) {
    // Tested before the file is opened, so a GET with --body-file fails without touching it.
    // DELETE may carry a body.
    if (method == "GET")
      return fail(invalid_usage_error("Use --body-file only for a write operation."));
    auto body = read_body_file(body_file->second);
    if (!body) return fail(std::move(body).error());
    plan.body = std::move(*body);
  }
  return plan;
}

}  // namespace brackwen::cli
