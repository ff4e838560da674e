// The exact source text of the values inside one JSON container, for records
// that hold a member or an element as it was written (the document parse
// keeps no positions).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace brackwen::json {

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last character

  std::string_view of(std::string_view text) const { return text.substr(begin, end - begin); }
  bool operator==(const Span&) const = default;
};

// The spans of the member values (of an object) or the elements (of an array)
// of the container that `text` holds, in order, each from its first
// character to its last. `text` must already have passed a parse: the scan
// checks no grammar, keeps only a depth count (no recursion, no stack) and
// gives an empty list for anything that is not a container.
std::vector<Span> child_spans(std::string_view text);

}  // namespace brackwen::json
