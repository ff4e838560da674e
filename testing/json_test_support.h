// Helpers of the record tests: tables of inputs that a reader accepts or
// refuses.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "local-ipc/json/json_reader.h"
#include "local-ipc/json/struct_reader.h"

namespace brackwen::json::testing {

struct ReadCase {
  std::string text;
  bool ok;
};

// Runs `reader` (from text to a Result) on every case.
template <class Reader>
void expect_read_cases(const Reader& reader, std::span<const ReadCase> cases) {
  for (const ReadCase& c : cases) {
    auto read = reader(std::string_view(c.text));
    EXPECT_EQ(read.ok(), c.ok) << c.text << (read.ok() ? "" : " -> " + read.error().message);
  }
}

// One row of a reader table: with `error` empty the read succeeds and
// `holds` is true of what it read; otherwise it fails with exactly `error`.
template <class T, class Holds>
void expect_row(const Result<T, Error>& read, std::string_view text, std::string_view error,
                const Holds& holds) {
  if (error.empty()) {
    ASSERT_TRUE(read.ok()) << text << " -> " << read.error().message;
    EXPECT_TRUE(holds(*read)) << text;
  } else {
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.error().message, error) << text;
  }
}

// A text reader from a value reader, through the generic parse that callers
// use before they read a record from a value.
template <class ValueReader>
auto via_generic_value(ValueReader reader) {
  return [reader](std::string_view text) -> decltype(reader(std::declval<const Json&>())) {
    auto value = parse_json_value(text);
    if (!value.ok()) return fail(std::move(value).error());
    return reader(value->get());
  };
}

// A text reader from a value reader, through the record parse that keeps
// repeated names.
template <class ValueReader>
auto via_document(ValueReader reader) {
  return [reader](std::string_view text) { return read_json_text(text, reader); };
}

// A text reader from a value reader, through the parse that every state file
// of the worker goes through before a record is read from it.
template <class ValueReader>
auto via_state_document(ValueReader reader) {
  return [reader](std::string_view text) -> decltype(reader(std::declval<const Json&>())) {
    auto document = parse_state_document(text);
    if (!document.ok()) return fail(std::move(document).error());
    return reader(document->root());
  };
}

}  // namespace brackwen::json::testing
