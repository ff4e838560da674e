/*
 * Answers character class questions by binary search in range tables, and trims white space from
 * UTF-8 text with the help of one of them. The class tests share in_ranges, which needs each table
 * sorted by first code point and free of overlaps.
 */
#include "local-ipc/unicode_class.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "local-ipc/utf8.h"

namespace brackwen::ipc {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

#include "local-ipc/unicode_class_table.inc"

template <std::size_t N>
bool in_ranges(const CodePointRange (&ranges)[N], char32_t c) {
  // Finds the first range starting after `c`; only the one before it can hold `c`. With ranges
  // 10-20 and 30-40, 25 lands on the second and fails against the first one's end, 20.
  const auto* range =
      std::upper_bound(std::begin(ranges), std::end(ranges), c,
                       [](char32_t value, const CodePointRange& r) { return value < r.first; });
  return range != std::begin(ranges) && c <= std::prev(range)->last;
}

}  // namespace

bool is_graphic_char(char32_t c) {
  if (c < 0x80) return c > 0x20 && c < 0x7F;
  return in_ranges(kPrintableRanges, c);
}
bool is_alphabetic_char(char32_t c) { return in_ranges(kAlphabeticRanges, c); }
bool is_numeric_char(char32_t c) { return in_ranges(kNumericRanges, c); }
bool is_grapheme_extend_char(char32_t c) { return in_ranges(kGraphemeExtendRanges, c); }
bool is_white_space_char(char32_t c) { return in_ranges(kWhiteSpaceRanges, c); }

std::string_view trim_white_space(std::string_view text) {
  const auto code_points = decode_utf8(text);
  if (!code_points) return text;
  std::size_t begin = 0;
  std::size_t end = text.size();
  std::size_t pos = 0;
  bool leading = true;
  // Re-encoding gives each character's byte length, as well-formed UTF-8 has one form per code
  // point. For " a b " begin becomes 1 and end 4, so the inner space stays.
  for (char32_t c : *code_points) {
    std::string encoded;
    append_utf8(encoded, c);
    const std::size_t next = pos + encoded.size();
    if (is_white_space_char(c)) {
      if (leading) begin = next;
    } else {
      leading = false;
      end = next;
    }
    pos = next;
  }
  if (leading) return text.substr(text.size(), 0);
  return text.substr(begin, end - begin);
}

}  // namespace brackwen::ipc
