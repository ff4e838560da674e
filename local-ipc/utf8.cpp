/*
 * Converts between UTF-8 bytes and code points, and lower-cases text character by character. One
 * strict decoder, next_code_point, serves both validation and decoding, so the two agree on what
 * is well formed. Lower-casing decodes the whole input first, then maps and re-encodes each code
 * point.
 */
#include "local-ipc/utf8.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace brackwen::ipc {
namespace {

// Maps every `stride`-th code point from `first` to `last` by adding `delta`. With first U+0100,
// stride 2 and delta 1, U+0102 becomes U+0103 while U+0101 stays.
struct LowerRange {
  char32_t first;
  char32_t last;
  int32_t delta;
  uint32_t stride;
};

constexpr LowerRange kLowerRanges[] = {
#include "local-ipc/unicode_lower_table.inc"
};

// Decodes the code point at `pos` and advances past it; none on ill-formed input.
std::optional<char32_t> next_code_point(std::string_view bytes, size_t& pos) {
  // `pos` must be below the size on entry, and stays unchanged on failure.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  size_t length = 0;
  char32_t code_point = 0;
  char32_t minimum = 0;
  // C0 and C1 could only begin overlong forms, and F5 upward would exceed U+10FFFF, so none of
  // them is accepted as a lead byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // Stops a truncated sequence before the loop reads past the end.
  if (bytes.size() - pos < length) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char continuation = byte(pos + i);
    if ((continuation & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code_point = (code_point << 6) | (continuation & 0x3F);
  }
  // The minimum catches overlong forms: E0 80 AF gives 0x2F, below 0x800.
  if (code_point < minimum || code_point > 0x10FFFF ||
      (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return std::nullopt;
  }
  pos += length;
  return code_point;
}

char32_t simple_lower(char32_t c) {
  // The table must be sorted by `first`; the range before the one found is the only candidate.
  const auto* range =
      std::upper_bound(std::begin(kLowerRanges), std::end(kLowerRanges), c,
                       [](char32_t value, const LowerRange& r) { return value < r.first; });
  if (range == std::begin(kLowerRanges)) return c;
  --range;
  if (c > range->last || (c - range->first) % range->stride != 0) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + range->delta);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (!next_code_point(bytes, pos)) return false;
  }
  return true;
}

std::optional<std::u32string> decode_utf8(std::string_view bytes) {
  std::u32string out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    const auto code_point = next_code_point(bytes, pos);
    if (!code_point) return std::nullopt;
    out.push_back(*code_point);
  }
  return out;
}

// Does not check `c`; surrogates or values above U+10FFFF would give ill-formed output. U+00E9
// becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::optional<std::string> utf8_lower_full(std::string_view bytes) {
  const auto code_points = decode_utf8(bytes);
  if (!code_points) return std::nullopt;
  std::string out;
  // Only an estimate, as mapping can change the length: the three-byte Kelvin sign becomes a
  // one-byte "k".
  out.reserve(bytes.size());
  for (const char32_t c : *code_points) {
    // The one unconditional lower-case mapping longer than one code point.
    if (c == U'\u0130') {
      append_utf8(out, U'i');
      append_utf8(out, U'\u0307');
      continue;
    }
    append_utf8(out, simple_lower(c));
  }
  return out;
}

}  // namespace brackwen::ipc
