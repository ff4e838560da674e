// The API origin in its one canonical text. Session files, profile keys and
// cache rows are keyed by this exact text, so two spellings of one server must
// come out byte-identical, and anything a URL parser would silently rewrite
// (dot segments, encoded slashes, backslashes, user information) is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brackwen::ipc {

// Bytes left as they are in a configured origin's host and path, besides the
// unreserved ASCII letters, digits and "-._~".
inline constexpr std::string_view kHostKeepSet = "!$&'()*+,;=:[]<>\"";
inline constexpr std::string_view kPathKeepSet = "$&+,/:;=@";

// The strict check every origin from outside passes: "http" (loopback hosts
// only) or "https", no user information, query or fragment, no dot segments
// or encoded slashes. Returns the origin as the WHATWG URL Standard serialises
// it, without trailing "/": "https://Api.H:443/" gives "https://api.h".
std::optional<std::string> normalize_origin(std::string_view text);

// The forgiving reading of the configured origin: any case of scheme, default
// port and trailing "/v1" dropped, escapes made canonical, the host
// lower-cased but kept percent-encoded. Its result passes normalize_origin.
std::optional<std::string> normalize_api_base(std::string_view text);

// Replaces every "%" and two hex digits by the byte they give; none when a
// "%" is not followed by two hex digits.
std::optional<std::string> percent_decode_strict(std::string_view bytes);

// Writes every byte that is neither unreserved nor in `keep_set` as "%XX"
// with upper-case hex digits.
std::string percent_encode_except(std::string_view bytes, std::string_view keep_set);

}  // namespace brackwen::ipc
