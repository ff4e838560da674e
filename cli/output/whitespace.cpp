/*
 * Trims by measuring the white-space character at one end of the view and cutting that many bytes,
 * until the measure is 0. Nothing is copied: the result points into the caller's buffer, which
 * must outlive it.
 */
#include "cli/output/whitespace.h"

#include <array>
#include <string>

namespace brackwen::cli {

namespace {

// The UTF-8 forms of the non-ASCII White_Space characters.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Gives a length in bytes: 1 for a tab, 2 for U+00A0, 3 for U+3000, and 0 when there is none.
std::size_t space_at_front(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_space(text.front())) return 1;
  for (std::string_view space : kWideSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t space_at_back(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_space(text.back())) return 1;
  for (std::string_view space : kWideSpaces) {
    // The full encoding must match, so a lone a0 byte at the end stays.
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
  while (std::size_t n = space_at_front(text)) text.remove_prefix(n);
  while (std::size_t n = space_at_back(text)) text.remove_suffix(n);
  return text;
}

}  // namespace brackwen::cli
