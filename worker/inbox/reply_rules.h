// Pure readings of a reply's head that every Agent API call applies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "local-ipc/net/http_client.h"

namespace brackwen::worker::inbox {

// The header's value when it occurs exactly once and holds only visible
// ASCII or tabs; else none. Names are compared in lower case.
std::optional<std::string> single_header_text(const net::HttpHeaders& headers,
                                              std::string_view name);

// True for exactly 16 bytes spelling "application/json" in any ASCII case.
bool content_type_is_json(std::string_view text);

// The media type before any ";" with surrounding white space removed must
// be the JSON one; parameters such as a charset are allowed.
bool reply_is_json(const net::HttpHeaders& headers);

// The declared body length, when the reply declares one; a value that does
// not read as a length counts as larger than any limit.
std::optional<std::uint64_t> declared_body_length(const net::HttpHeaders& headers);

}  // namespace brackwen::worker::inbox
