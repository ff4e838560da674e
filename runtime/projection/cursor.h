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

// The scope of cached list pages of one kind: "catalog:" and the kind name.
std::string catalog_cursor_scope(std::string_view kind_name);
// The scope of cached changes pages: "changes:", the kind name, ":", the
// first 16 characters of the profile key, ":" and the profile's projection
// generation, so that a cursor dies with the profile row it was issued for.
// Message histories use the room identifier itself as scope.
std::string changes_cursor_scope(std::string_view kind_name, std::string_view profile_key,
                                 std::string_view projection_generation);

// The identifier part is left out when `id` is empty.
std::string encode_cursor(std::string_view scope, std::int64_t number, std::string_view id = {});

// (number, identifier) of a well-formed cursor of exactly this scope; the
// identifier is empty when the cursor has no third part.
std::optional<std::pair<std::int64_t, std::string>> decode_cursor(std::string_view cursor,
                                                                  std::string_view scope);

// An optional "+" or "-" followed by one or more ASCII digits, within 64
// bits; leading zeros are fine. The number form of cursors and of the page
// size of cached reads.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

// The number of a cursor of this scope without identifier and with a number
// of 0 or more.
std::optional<std::int64_t> decode_cursor_number(std::string_view cursor, std::string_view scope);

}  // namespace brackwen::projection
