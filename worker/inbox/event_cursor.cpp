/*
 * Reads the sequence out of an inbox cursor and checks two identifier forms. Decoding is strict at
 * each layer, Base64, UTF-8, connection and number, so that a sequence has a single accepted
 * spelling for a connection.
 */
#include "worker/inbox/event_cursor.h"

#include <charconv>

#include "local-ipc/base64url.h"
#include "local-ipc/identifiers.h"
#include "local-ipc/utf8.h"

namespace brackwen::worker::inbox {

namespace {

// Strict: no padding, no stray characters, unused trailing bits zero.
std::optional<std::string> decode_base64url(std::string_view text) {
  // One character left over holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    const int value = ipc::base64url_value(c);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  // With "TQ" the values 19 and 16 give 1232, the byte is 77 ("M") and the 4 bits left are zero.
  // "TR" gives the same byte but leaves a 1, so it is refused.
  if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::int64_t> decode_event_cursor(std::string_view cursor,
                                                std::string_view connection_id) {
  if (cursor.empty() || cursor.size() > kMaxEventCursorBytes) return std::nullopt;
  const auto decoded = decode_base64url(cursor);
  if (!decoded || !ipc::is_valid_utf8(*decoded)) return std::nullopt;
  const std::string_view text(*decoded);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || text.substr(0, colon) != connection_id) {
    return std::nullopt;
  }
  const std::string_view digits = text.substr(colon + 1);
  std::int64_t sequence = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), sequence);
  // from_chars accepts "007" and "-0". Writing the number out again and comparing refuses both,
  // and the end check refuses trailing text as in "7x".
  if (error != std::errc() || end != digits.data() + digits.size() || sequence < 0 ||
      std::to_string(sequence) != digits) {
    return std::nullopt;
  }
  return sequence;
}

std::optional<std::string> keep_topic_id(std::optional<std::string> text) {
  if (text && ipc::is_prefixed_hex_id(*text, ipc::kTopicPrefix)) return text;
  return std::nullopt;
}

bool is_lowercase_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace brackwen::worker::inbox
