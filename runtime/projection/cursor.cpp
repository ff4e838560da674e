/*
 * Builds and reads the opaque text cursors of paged reads by joining scope, number and optional
 * identifier with bars and wrapping the result in URL-safe Base64. Decoding undoes the steps in
 * reverse and gives nullopt at the first one that fails, so callers see a single kind of failure.
 * The number-only reader is a stricter layer over the general one. No state is kept between calls.
 */
#include "runtime/projection/cursor.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <charconv>
#include <string_view>
#include <vector>

#include "local-ipc/base64url.h"
#include "local-ipc/utf8.h"

namespace brackwen::projection {

namespace {

std::string encode_url_safe(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 4 bytes need 4 * 2 + 1 = 9.
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  int length = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()));
  std::string text(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(length));
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// Strict decoding: the URL-safe alphabet only, no padding, and no set bits
// left over in the last character.
std::optional<std::string> decode_url_safe(std::string_view text) {
  std::size_t rest = text.size() % 4;
  // A single leftover character holds 6 bits, too few for a byte, so no input encodes to such a
  // length.
  if (rest == 1) return std::nullopt;
  std::string standard;
  standard.reserve(text.size() + 3);
  for (char c : text) {
    if (ipc::base64url_value(c) < 0) return std::nullopt;
    standard.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  if (rest != 0) {
    int last = ipc::base64url_value(text.back());
    // Two leftover characters hold 12 bits for one byte, leaving 4 unused; three hold 18 bits for
    // two bytes, leaving 2. Requiring zeros there gives each byte string one accepted spelling:
    // "eA" decodes, but "eB" has the value 1 in its last character and is refused.
    if ((rest == 2 && (last & 0x0F) != 0) || (rest == 3 && (last & 0x03) != 0)) return std::nullopt;
    standard.append(4 - rest, '=');
  }
  std::vector<unsigned char> out(standard.size() / 4 * 3 + 1);
  int length = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(standard.data()),
                               static_cast<int>(standard.size()));
  if (length < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes of the padding as zeros.
  std::size_t size = static_cast<std::size_t>(length) - (rest == 0 ? 0 : 4 - rest);
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

}  // namespace

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // This loop also stops a second sign. For "+-5" the digits are "-5", which from_chars would
  // otherwise accept as a negative number.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // A "+" is not something from_chars accepts; the sign is all it adds.
  std::string_view parsed = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
  // With digits already checked, the error left to catch is a value outside 64 bits, such as
  // 9223372036854775808.
  if (error != std::errc() || end != parsed.data() + parsed.size()) return std::nullopt;
  return value;
}

std::string catalog_cursor_scope(std::string_view kind_name) {
  return fmt::format("catalog:{}", kind_name);
}

std::string changes_cursor_scope(std::string_view kind_name, std::string_view profile_key,
                                 std::string_view projection_generation) {
  // substr takes a key shorter than 16 characters whole, so short keys do not throw.
  return fmt::format("changes:{}:{}:{}", kind_name, profile_key.substr(0, 16),
                     projection_generation);
}

// The scope must not contain a bar, because decode_cursor ends it at the first one. The identifier
// may, since it is everything after the second.
std::string encode_cursor(std::string_view scope, std::int64_t number, std::string_view id) {
  std::string text =
      id.empty() ? fmt::format("{}|{}", scope, number) : fmt::format("{}|{}|{}", scope, number, id);
  return encode_url_safe(text);
}

std::optional<std::pair<std::int64_t, std::string>> decode_cursor(std::string_view cursor,
                                                                  std::string_view scope) {
  auto bytes = decode_url_safe(cursor);
  if (!bytes || !ipc::is_valid_utf8(*bytes)) return std::nullopt;
  std::string_view text = *bytes;
  std::size_t bar = text.find('|');
  // Comparing the whole text before the bar keeps a cursor of "catalog:topics" from being read
  // under "catalog:topic".
  if (bar == std::string_view::npos || text.substr(0, bar) != scope) return std::nullopt;
  std::string_view rest = text.substr(bar + 1);
  std::string_view number_text = rest;
  std::string_view id;
  if (std::size_t second = rest.find('|'); second != std::string_view::npos) {
    number_text = rest.substr(0, second);
    id = rest.substr(second + 1);
  }
  auto number = parse_signed_decimal(number_text);
  if (!number) return std::nullopt;
  return std::pair(*number, std::string(id));
}

// Only a nonempty identifier is refused, so "r|3|" still yields 3 while "r|3|i" yields nothing.
std::optional<std::int64_t> decode_cursor_number(std::string_view cursor, std::string_view scope) {
  auto decoded = decode_cursor(cursor, scope);
  if (!decoded || decoded->first < 0 || !decoded->second.empty()) return std::nullopt;
  return decoded->first;
}

}  // namespace brackwen::projection
