/*
 * Finds where each direct child of a container lies in the source text, in a single forward scan.
 * The outer loop steps over names, colons and commas, and nested values are skipped whole.
 * Positions only move forward, and running out of text ends the scan.
 */
#include "local-ipc/json/source_spans.h"

namespace brackwen::json {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_blanks(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_blank(text[pos])) ++pos;
  return pos;
}

// `pos` at the opening quote; gives the position past the closing one.
std::size_t skip_string(std::string_view text, std::size_t pos) {
  for (++pos; pos < text.size(); ++pos) {
    if (text[pos] == '\\') {
      ++pos;
    } else if (text[pos] == '"') {
      return pos + 1;
    }
  }
  // A trailing backslash can push `pos` past the end, so the size is returned instead.
  return text.size();
}

std::size_t skip_value(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return pos;
  const char first = text[pos];
  if (first == '"') return skip_string(text, pos);
  if (first == '[' || first == '{') {
    // Starts on an opening bracket, so depth is at least 1 before a closer is met and cannot wrap.
    std::size_t depth = 0;
    while (pos < text.size()) {
      const char c = text[pos];
      if (c == '"') {
        pos = skip_string(text, pos);
        continue;
      }
      ++pos;
      if (c == '[' || c == '{') {
        ++depth;
      } else if ((c == ']' || c == '}') && --depth == 0) {
        return pos;
      }
    }
    return pos;
  }
  while (pos < text.size() && !is_blank(text[pos]) && text[pos] != ',' && text[pos] != ']' &&
         text[pos] != '}') {
    ++pos;
  }
  return pos;
}

}  // namespace

std::vector<Span> child_spans(std::string_view text) {
  std::vector<Span> spans;
  std::size_t pos = skip_blanks(text, 0);
  if (pos >= text.size() || (text[pos] != '[' && text[pos] != '{')) return spans;
  const bool object = text[pos] == '{';
  const char close = object ? '}' : ']';
  pos = skip_blanks(text, pos + 1);
  while (pos < text.size() && text[pos] != close) {
    const std::size_t start = pos;
    if (object) {
      pos = skip_blanks(text, skip_string(text, pos));
      if (pos >= text.size() || text[pos] != ':') return spans;
      pos = skip_blanks(text, pos + 1);
    }
    // For `{"a": [1], "b":2}` the spans are 6 to 9 and 15 to 16: names and blanks stay outside.
    const std::size_t begin = pos;
    pos = skip_value(text, pos);
    spans.push_back(Span{begin, pos});
    pos = skip_blanks(text, pos);
    if (pos < text.size() && text[pos] == ',') pos = skip_blanks(text, pos + 1);
    if (pos == start) break;  // only on text that never passed a parse
  }
  return spans;
}

}  // namespace brackwen::json
