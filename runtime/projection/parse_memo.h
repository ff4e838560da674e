// What a pure reader made of the text it was last given. A profile's cached
// reads meet the same stored rows again and again (its credential grant, the
// catalog entry of the room being paged), and parsing them anew is a
// measurable part of a short read. The text itself is the key, so a changed
// row is simply parsed again; a failure is never kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runtime/records/identity.h"
#include "runtime/records/pages.h"

namespace brackwen::projection {

template <class T>
class ParseMemo {
 public:
  // reader(text), or a copy of what it gave for the same text last time.
  template <class Reader>
  std::invoke_result_t<Reader, std::string_view> read(std::string_view text, Reader&& reader) {
    if (value_ && text == text_) return *value_;
    auto parsed = std::forward<Reader>(reader)(text);
    value_.reset();
    if (parsed) {
      text_.assign(text);
      value_ = *parsed;
    }
    return parsed;
  }

 private:
  std::string text_;
  std::optional<T> value_;
};

// The rows a cached read parses, kept between reads. Used only under the
// store's connection lock.
struct SnapshotMemo {
  ParseMemo<records::Actor> grant;
  ParseMemo<records::Metadata> room;
};

}  // namespace brackwen::projection
