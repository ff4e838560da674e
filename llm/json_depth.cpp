/*
 * Scans the text once, byte by byte, keeping just a depth count and an in-string flag, so deep
 * input costs no recursion.
 */
#include "llm/json_depth.h"

namespace brackwen::llm {

bool json_nesting_exceeds(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped byte never ends the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // With limit 2, "[[[" returns true at the third bracket.
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        // Without the guard a stray closer would wrap the unsigned count, and "][[" would count
        // one level instead of two.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace brackwen::llm
