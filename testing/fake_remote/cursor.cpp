/*
 * Converts positions in a listing to URL-safe text and back. Both kinds of cursor are built as
 * plain text with the scope or connection first, then passed through the same Base64 pair.
 * Decoding compares that leading part with what the caller expects, so a cursor issued for one
 * room is refused in another. Malformed input gives an empty optional rather than an exception.
 */
#include "testing/fake_remote/cursor.h"

#include <openssl/evp.h>

#include <charconv>
#include <string>

namespace brackwen::fake_remote {

namespace {

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The whole text must be a number that fits 64 bits: "", "12x" and overflowing values are refused.
// One leading plus is dropped first because from_chars does not accept it.
std::optional<std::int64_t> parse_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string base64url(std::string_view bytes) {
  // Five bytes need 8 characters, of which one is padding and is stripped below, leaving 7.
  // EVP_EncodeBlock also writes a terminating zero, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> unbase64url(std::string_view text) {
  // A single leftover character holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string padded;
  padded.reserve(text.size() + 3);
  for (const char c : text) {
    if (!in_alphabet(c)) return std::nullopt;
    padded += c == '-' ? '+' : c == '_' ? '/' : c;
  }
  while (padded.size() % 4 != 0) padded += '=';
  std::string out(padded.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(padded.data()),
                                static_cast<int>(padded.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes. For 7 characters it yields 6 bytes, and 7 * 3 /
  // 4 trims them to the real 5.
  out.resize(text.size() * 3 / 4);
  // Only the canonical spelling of these bytes is accepted, which refuses
  // non-zero leftover bits.
  if (base64url(out) != text) return std::nullopt;
  return out;
}

std::string encode_cursor(std::string_view scope, std::int64_t number, std::string_view id) {
  std::string text(scope);
  text += '|';
  text += std::to_string(number);
  if (!id.empty()) {
    text += '|';
    text += id;
  }
  return base64url(text);
}

std::optional<CursorPosition> decode_cursor(std::string_view cursor, std::string_view scope) {
  const auto text = unbase64url(cursor);
  if (!text) return std::nullopt;
  const std::string_view view(*text);
  // The first bar ends the scope, so a scope must not contain one. An identifier may, since
  // everything after the second bar belongs to it.
  const auto bar = view.find('|');
  if (bar == std::string_view::npos || view.substr(0, bar) != scope) return std::nullopt;
  const std::string_view rest = view.substr(bar + 1);
  const auto second = rest.find('|');
  CursorPosition position;
  const auto number = parse_number(rest.substr(0, second));
  if (!number) return std::nullopt;
  position.number = *number;
  if (second != std::string_view::npos) position.id = std::string(rest.substr(second + 1));
  return position;
}

std::string encode_event_cursor(std::string_view connection_id, std::int64_t sequence) {
  return base64url(std::string(connection_id) + ":" + std::to_string(sequence));
}

std::optional<std::int64_t> decode_event_cursor(std::string_view cursor,
                                                std::string_view connection_id) {
  if (cursor.empty() || cursor.size() > 128) return std::nullopt;
  const auto text = unbase64url(cursor);
  if (!text) return std::nullopt;
  const auto colon = text->find(':');
  if (colon == std::string::npos || std::string_view(*text).substr(0, colon) != connection_id) {
    return std::nullopt;
  }
  const std::string number = text->substr(colon + 1);
  const auto value = parse_number(number);
  // Converting back and comparing refuses other spellings of a number, such as "007" or "+7".
  if (!value || *value < 0 || std::to_string(*value) != number) return std::nullopt;
  return value;
}

}  // namespace brackwen::fake_remote
