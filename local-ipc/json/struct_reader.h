// Record reading in the standard wording of the worker's readers: the same
// documents and fields as `read_record`, with errors that carry their kind as
// the code ("missing_field", "unknown_field", "duplicate_field",
// "invalid_type", "invalid_value", "invalid_length", "unknown_variant",
// "syntax") and a message such as "invalid type: integer `5`, expected a
// string". The found part of a message names a JSON kind, a number or a
// boolean, never the content of a string, since these texts may be shown.
//
// Readers from text parse with `kTextParse` (nesting of 128 levels refused
// anywhere, repeated names kept so that a record can name its own); state
// documents parse with `parse_state_document`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/base/result.h"
#include "local-ipc/json/json_reader.h"

namespace brackwen::json {

inline constexpr ParseRules kTextParse{.refuse_deep = true,
                                       .big_integers = ParseRules::BigIntegers::kMarked,
                                       .standard_wording = true};
// Documents of the worker's state: a repeated member name anywhere is invalid
// data, an integer outside both 64-bit ranges is refused rather than rounded
// (the document may be written back), members come in ascending byte order.
inline constexpr ParseRules kStateParse{.refuse_deep = true,
                                        .big_integers = ParseRules::BigIntegers::kRefused,
                                        .refuse_repeated_names = true,
                                        .sort_members = true,
                                        .standard_wording = true};

Result<Document, Error> parse_state_document(std::string_view text);

// --- The standard faults.

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);
// What a message says was found: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string", "sequence" or "map".
std::string found_kind(const Json& value);

Error missing_field(std::string_view name);
Error unknown_field(std::string_view name, std::span<const std::string_view> expected);
Error duplicate_field(std::string_view name);
Error invalid_type(const Json& found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error unknown_variant(std::string_view name, std::span<const std::string_view> expected);
// A fault of the record's own making, in its own words.
Error custom_fault(std::string message);

// --- Kind readers in the standard wording.

Result<std::string, Error> string_value(const Json& value);  // "a string"
Result<bool, Error> bool_value(const Json& value);           // "a boolean"
Result<std::int64_t, Error> i64_value(const Json& value);    // "i64"
Result<std::uint64_t, Error> u64_value(const Json& value);   // "u64"
Result<std::uint8_t, Error> u8_value(const Json& value);     // "u8"
// A timestamp string by `rule`; another text fails with `message`.
Result<Timestamp, Error> timestamp_value(const Json& value, const TimestampRule& rule,
                                         std::string_view message);
// Any value, copied: objects keep their order (sorted already in a state
// document); refuses only a marked out-of-range integer.
Result<JsonValue, Error> any_value(const Json& value);

// Calls `each` on every element of an array; any other kind is an invalid
// type ("a sequence"). Errors pass unchanged.
Result<void, Error> for_each_in_sequence(
    const Json& value, const std::function<Result<void, Error>(const Json&)>& each);

// Calls `each` on every member of an object; any other kind is an invalid
// type ("a map"). Errors pass unchanged.
Result<void, Error> for_each_in_mapping(
    const Json& value,
    const std::function<Result<void, Error>(std::string_view name, const Json&)>& each);

// "a sequence" of elements that `element` reads.
template <class Reader>
auto sequence_of(Reader element) {
  return items_read_by(std::move(element), for_each_in_sequence);
}

// "a map" from free member names to what `element` reads of their values; a
// repeated name keeps its later value (a state document refuses it first).
template <class Reader>
auto mapping_of(Reader element) {
  return members_read_by(std::move(element), for_each_in_mapping);
}

bool is_null(const Json& value);

// Null as none; any other value read by `read`.
template <class Reader>
auto nullable(Reader read) {
  using Item = std::remove_cvref_t<
      decltype(std::declval<std::invoke_result_t<Reader&, const Json&>>().value())>;
  return [read](const Json& value) -> Result<std::optional<Item>, Error> {
    if (is_null(value)) return std::optional<Item>();
    auto item = read(value);
    if (!item.ok()) return fail(std::move(item).error());
    return std::optional<Item>(std::move(item).value());
  };
}

// A unit enumeration: the string "name" or the one-key object {"name":null}.
// `closed` refuses a name outside `names` ("unknown variant"); otherwise the
// index is `names.size()` for any other name.
Result<std::size_t, Error> one_key_enum(const Json& value, std::string_view enum_name,
                                        std::span<const std::string_view> names, bool closed);

// --- Records.

struct StructShape {
  std::string_view name;  // in messages: "struct <name>"
  bool strict = false;    // undeclared members refused
};

// Reads `value` as a struct of `fields` (Presence as for `read_record`:
// optional fields take null as none and need their element in the array form
// unless optional-defaulted; defaulted fields may end the array form early).
// Members are visited in the order the document holds them.
Result<void, Error> read_struct(const Json& value, const StructShape& shape,
                                std::span<const Field> fields);

// The source text of `child`, a member value or element held directly by
// `root`, the container parsed from `text`; empty when `child` is not one.
// A record copies it: a view into the input outlives nothing.
std::string_view child_source_text(const Json& root, std::string_view text, const Json& child);

// A field that holds its value's source text in `out`, for a member of
// `root`, the container parsed from `text`.
Field source_text_field(std::string_view name, Presence presence, const Json& root,
                        std::string_view text, std::string& out);
// A text field that an absent member leaves as it is.
Field defaulted_text_field(std::string_view name, std::string& out);

// Reads the whole of `text` (blanks around it allowed) with `reader`.
template <class Reader>
auto read_text_document(std::string_view text, Reader&& reader)
    -> std::invoke_result_t<Reader&, const Json&> {
  auto document = parse_document(text, kTextParse);
  if (!document.ok()) return fail(std::move(document).error());
  return reader(document->root());
}

}  // namespace brackwen::json
