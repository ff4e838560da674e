// The one cursor form of cached reads and of the remote service's history
// pages: URL-safe Base64 without padding of "scope|number" or
// "scope|number|identifier".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brackwen::projection {

// The identifier part is left out when `id` is empty.
std::string encode_cursor(std::string_view scope, std::int64_t number, std::string_view id = {});

// (number, identifier) of a well-formed cursor of exactly this scope; the
// identifier is empty when the cursor has no third part.
std::optional<std::pair<std::int64_t, std::string>> decode_cursor(std::string_view cursor,
                                                                  std::string_view scope);

// The number of a cursor of this scope without identifier and with a number
// of 0 or more.
std::optional<std::int64_t> decode_cursor_number(std::string_view cursor, std::string_view scope);

}  // namespace brackwen::projection
