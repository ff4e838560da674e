/*
 * Reads parsed JSON into records through a table of fields and words each failure in a standard
 * form. A struct may arrive as an object, matched by name, or as an array, matched by position;
 * both routes hand each value to its field's own reader, which stores the result. Reading stops at
 * the first error, and fields already read keep their new values, so a caller should discard the
 * target after a failure. The kind readers separate a wrong kind (invalid type) from a right kind
 * that does not fit (invalid value).
 */
#include "local-ipc/json/struct_reader.h"

#include <fmt/core.h>

#include <cassert>
#include <limits>
#include <nlohmann/json.hpp>

#include "local-ipc/json/source_spans.h"

namespace brackwen::json {
namespace {

bool is_optional(Presence presence) {
  return presence == Presence::kOptional || presence == Presence::kOptionalDefaulted;
}

// A plain optional field is not in this set: in the array form its element must be present, if
// only as null.
bool may_end_early(Presence presence) {
  return presence == Presence::kDefaulted || presence == Presence::kOptionalDefaulted;
}

Result<void, Error> read_struct_field(const Field& field, const Json& value) {
  // Null on an optional field returns before the reader runs, so the target keeps its initial
  // value. For a defaulted or required field null goes to the reader like any other value.
  if (value.is_null() && is_optional(field.presence)) return {};
  return field.read(value);
}

std::string elements(std::size_t count) {
  return fmt::format("{} element{}", count, count == 1 ? "" : "s");
}

Result<void, Error> read_struct_object(const Json& value, const StructShape& shape,
                                       std::span<const Field> fields) {
  // Bit i records that fields[i] was met, which is why a struct may have at most 64 fields.
  std::uint64_t seen = 0;
  for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
    std::size_t i = 0;
    while (i < fields.size() && fields[i].name != name) ++i;
    if (i == fields.size()) {
      // Undeclared members of a lenient struct are skipped before the duplicate check, so their
      // repeats pass too.
      if (!shape.strict) continue;
      std::vector<std::string_view> names;
      names.reserve(fields.size());
      for (const Field& field : fields) names.push_back(field.name);
      return fail(unknown_field(name, names));
    }
    const std::uint64_t bit = std::uint64_t{1} << i;
    // Tested before the read, so a repeated name never overwrites the first value. It can only
    // fire if the parse kept repeated names.
    if (seen & bit) return fail(duplicate_field(name));
    seen |= bit;
    BRACKWEN_TRY(read_struct_field(fields[i], member));
  }
  // Runs after the members have been read, so a bad member is reported ahead of a missing field.
  // Of several missing fields, the first declared is named.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!(seen & (std::uint64_t{1} << i)) && fields[i].presence == Presence::kRequired) {
      return fail(missing_field(fields[i].name));
    }
  }
  return {};
}

Result<void, Error> read_struct_array(const Json& value, const StructShape& shape,
                                      std::span<const Field> fields) {
  const auto& items = value.get_ref<const Json::array_t&>();
  const std::size_t given = std::min(items.size(), fields.size());
  for (std::size_t i = 0; i < given; ++i) BRACKWEN_TRY(read_struct_field(fields[i], items[i]));
  for (std::size_t i = given; i < fields.size(); ++i) {
    // The length reported is the index of the first field that cannot be left out. With three
    // required fields and two elements: "invalid length 2, expected struct <name> with 3
    // elements".
    if (!may_end_early(fields[i].presence)) {
      return fail(
          invalid_length(i, fmt::format("struct {} with {}", shape.name, elements(fields.size()))));
    }
  }
  // Surplus elements are reported only once the declared ones have been read, so a bad element
  // takes precedence.
  if (items.size() > fields.size()) {
    return fail(invalid_length(items.size(), "fewer elements in array"));
  }
  return {};
}

std::string float_text(double value) {
  std::string text = fmt::format("{}", value);
  // Whole doubles format without a point, so 5.0 gives "5" and becomes "5.0". Texts such as
  // "1e+20", "inf" and "nan" contain one of the listed characters and stay unchanged.
  if (text.find_first_of(".eEni") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

Result<Document, Error> parse_state_document(std::string_view text) {
  return parse_document(text, kStateParse);
}

std::string expected_names(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string found_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    // Binary is the marker for an integer outside both 64-bit ranges, so the message calls it an
    // integer and shows its spelling.
    case Json::value_t::binary:
      return fmt::format("integer `{}`", out_of_range_spelling(value));
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

Error missing_field(std::string_view name) {
  return Error{"missing_field", fmt::format("missing field `{}`", name)};
}

Error unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  // Handled apart because expected_names would give a bare "one of " for an empty list.
  if (expected.empty()) {
    return Error{"unknown_field", fmt::format("unknown field `{}`, there are no fields", name)};
  }
  return Error{"unknown_field",
               fmt::format("unknown field `{}`, expected {}", name, expected_names(expected))};
}

Error duplicate_field(std::string_view name) {
  return Error{"duplicate_field", fmt::format("duplicate field `{}`", name)};
}

Error invalid_type(const Json& found, std::string_view expected) {
  return Error{"invalid_type",
               fmt::format("invalid type: {}, expected {}", found_kind(found), expected)};
}

Error invalid_value(std::string_view found, std::string_view expected) {
  return Error{"invalid_value", fmt::format("invalid value: {}, expected {}", found, expected)};
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return Error{"invalid_length", fmt::format("invalid length {}, expected {}", length, expected)};
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  return Error{"unknown_variant",
               fmt::format("unknown variant `{}`, expected {}", name, expected_names(expected))};
}

// Shares its code with invalid_value, so only the message tells the two apart.
Error custom_fault(std::string message) { return Error{"invalid_value", std::move(message)}; }

Result<std::string, Error> string_value(const Json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get_ref<const std::string&>();
}

Result<bool, Error> bool_value(const Json& value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<std::int64_t, Error> i64_value(const Json& value) {
  // The library's is_number_integer is also true of unsigned values, so those are excluded here
  // and get their own bound check. 9223372036854775808 is one past the maximum and is refused
  // below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(invalid_value(found_kind(value), "i64"));
    }
    return static_cast<std::int64_t>(n);
  }
  if (value.is_binary()) return fail(invalid_value(found_kind(value), "i64"));
  return fail(invalid_type(value, "i64"));
}

Result<std::uint64_t, Error> u64_value(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Unsigned values have already returned, so this one is stored signed and only its sign needs
  // checking.
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < 0) return fail(invalid_value(found_kind(value), "u64"));
    return static_cast<std::uint64_t>(n);
  }
  if (value.is_binary()) return fail(invalid_value(found_kind(value), "u64"));
  return fail(invalid_type(value, "u64"));
}

Result<std::uint8_t, Error> u8_value(const Json& value) {
  if (value.is_number_integer()) {
    // Each storage type is compared in its own range. Read as signed, 18446744073709551615 would
    // turn into -1, and a cast straight to eight bits would turn 256 into 0.
    const bool fits = value.is_number_unsigned()
                          ? value.get<std::uint64_t>() <= 255
                          : value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 255;
    if (!fits) return fail(invalid_value(found_kind(value), "u8"));
    return static_cast<std::uint8_t>(value.get<std::int64_t>());
  }
  if (value.is_binary()) return fail(invalid_value(found_kind(value), "u8"));
  return fail(invalid_type(value, "u8"));
}

Result<Timestamp, Error> timestamp_value(const Json& value, const TimestampRule& rule,
                                         std::string_view message) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  const auto time = parse_rfc3339(value.get_ref<const std::string&>(), rule);
  if (!time) return fail(custom_fault(std::string(message)));
  return *time;
}

Result<JsonValue, Error> any_value(const Json& value) {
  // The copy is iterative over the parse's bounded nesting only in depth; a
  // marked integer anywhere inside is refused so that nothing rounded is
  // ever written back.
  std::vector<const Json*> pending{&value};
  // An explicit stack replaces recursion, and the whole tree is checked before anything is copied.
  // The last child is popped first, so when an array holds two marked integers the later one is
  // reported.
  while (!pending.empty()) {
    const Json* each = pending.back();
    pending.pop_back();
    if (each->is_binary()) return fail(invalid_value(found_kind(*each), "i64 or u64"));
    if (each->is_discarded()) return fail(custom_fault("recursion limit exceeded"));
    if (each->is_structured()) {
      for (const Json& child : *each) pending.push_back(&child);
    }
  }
  return JsonValue(value);
}

Result<std::size_t, Error> one_key_enum(const Json& value, std::string_view enum_name,
                                        std::span<const std::string_view> names, bool closed) {
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = &value.get_ref<const std::string&>();
  } else if (value.is_object()) {
    const auto& members = value.get_ref<const Json::object_t&>();
    // The object form must have exactly one member, since its name is the variant.
    if (members.size() != 1) {
      return fail(invalid_value(members.empty() ? "empty map" : "map",
                                fmt::format("map with a single key")));
    }
    const auto& [key, inner] = *members.begin();
    // {"a":null} reads as "a", while {"a":1} fails with "invalid type: integer `1`, expected unit
    // variant".
    if (!inner.is_null()) return fail(invalid_type(inner, "unit variant"));
    name = &key;
  } else {
    return fail(invalid_type(value, fmt::format("enum {}", enum_name)));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *name) return i;
  }
  if (closed) return fail(unknown_variant(*name, names));
  // One past the last valid index, so callers of the open form must test for it before indexing
  // `names`.
  return names.size();
}

std::string_view child_source_text(const Json& root, std::string_view text, const Json& child) {
  std::size_t index = 0;
  bool found = false;
  if (root.is_object()) {
    for (const auto& member : root.get_ref<const Json::object_t&>()) {
      // Matches by address, not by equality, so the two elements of [1,1] stay distinct. `child`
      // must therefore be a reference into `root`; a copy is not found.
      if (&member.second == &child) {
        found = true;
        break;
      }
      ++index;
    }
  } else if (root.is_array()) {
    const auto& items = root.get_ref<const Json::array_t&>();
    for (; index < items.size() && &items[index] != &child; ++index) {
    }
    found = index < items.size();
  }
  if (!found) return {};
  // The index carries over only while `root` holds its members in text order with repeats kept.
  // After a parse that sorts members, it could select another member's text.
  const auto spans = child_spans(text);
  return index < spans.size() ? spans[index].of(text) : std::string_view();
}

Field source_text_field(std::string_view name, Presence presence, const Json& root,
                        std::string_view text, std::string& out) {
  // `root` and `out` are captured by reference and `text` as a view, so all three must outlive the
  // field. The struct reader passes on the member itself, not a copy, which the address match
  // depends on. An optional field that is null never gets here and leaves `out` unchanged.
  return Field{name, presence, [&root, text, &out](const Json& value) -> Result<void, Error> {
                 out = std::string(child_source_text(root, text, value));
                 return {};
               }};
}

Field defaulted_text_field(std::string_view name, std::string& out) {
  return Field{name, Presence::kDefaulted, into(out, string_value)};
}

Result<void, Error> for_each_in_mapping(
    const Json& value,
    const std::function<Result<void, Error>(std::string_view name, const Json&)>& each) {
  if (!value.is_object()) return fail(invalid_type(value, "a map"));
  for (const auto& [name, item] : value.get_ref<const Json::object_t&>()) {
    // The first error ends the walk, but what earlier calls stored remains.
    BRACKWEN_TRY(each(name, item));
  }
  return {};
}

bool is_null(const Json& value) { return value.is_null(); }

Result<void, Error> for_each_in_sequence(
    const Json& value, const std::function<Result<void, Error>(const Json&)>& each) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  for (const Json& item : value) BRACKWEN_TRY(each(item));
  return {};
}

Result<void, Error> read_struct(const Json& value, const StructShape& shape,
                                std::span<const Field> fields) {
  // The object form keeps one bit per field in a 64-bit mask, and shifting by 64 or more is
  // undefined.
  assert(fields.size() <= 64);
  if (value.is_object()) return read_struct_object(value, shape, fields);
  if (value.is_array()) return read_struct_array(value, shape, fields);
  return fail(invalid_type(value, fmt::format("struct {}", shape.name)));
}

}  // namespace brackwen::json
