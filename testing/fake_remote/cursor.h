// Cursors as the service writes them: URL-safe Base64 without padding of
// "scope|number" or "scope|number|identifier". History cursors use the room
// identifier as scope and a message sequence as number; event cursors are
// the Base64 of "connection:sequence".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackwen::fake_remote {

std::string base64url(std::string_view bytes);
// Refuses padding, characters outside the alphabet, impossible lengths and
// non-zero leftover bits.
std::optional<std::string> unbase64url(std::string_view text);

std::string encode_cursor(std::string_view scope, std::int64_t number, std::string_view id = {});

struct CursorPosition {
  std::int64_t number = 0;
  std::string id;
};
std::optional<CursorPosition> decode_cursor(std::string_view cursor, std::string_view scope);

std::string encode_event_cursor(std::string_view connection_id, std::int64_t sequence);
std::optional<std::int64_t> decode_event_cursor(std::string_view cursor,
                                                std::string_view connection_id);

}  // namespace brackwen::fake_remote
