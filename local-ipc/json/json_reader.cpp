#include "local-ipc/json/json_reader.h"

#include <fmt/core.h>

#include <cassert>
#include <exception>
#include <nlohmann/json.hpp>
#include <unordered_map>

namespace brackwen::json {
namespace {

using Members = Json::object_t::Container;

constexpr std::string_view kAt = " (at ";

Error add_segment(Error error, std::string segment) {
  const std::size_t at = error.message.find(kAt);
  if (at == std::string::npos) {
    error.message += kAt;
    error.message += segment;
    error.message += ')';
    return error;
  }
  const std::size_t insert = at + kAt.size();
  if (error.message[insert] != '[') segment += '.';
  error.message.insert(insert, segment);
  return error;
}

Error too_deep() { return read_error(fmt::format("nesting deeper than {} levels", kMaxNesting)); }

Error wrong_kind(const Json& value, std::string_view expected) {
  if (value.is_discarded()) return too_deep();
  return read_error(fmt::format("expected {}, found {}", expected, value.type_name()));
}

// Builds a Document from the parser's events. Containers beyond the nesting
// limit become a discarded marker and everything inside them is only
// counted, so hostile nesting costs neither stack nor memory.
class DocumentBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit DocumentBuilder(Json& root) : root_(root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return put(Json(value)); }
  bool number_float(number_float_t value, const string_t&) { return put(Json(value)); }
  bool string(string_t& value) { return put(Json(std::move(value))); }
  bool binary(binary_t&) { return false; }  // JSON text has no binary values

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    if (skip_depth_ == 0) key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const Json::exception&) {
    error_position_ = position;
    return false;
  }

  std::size_t error_position() const { return error_position_; }

 private:
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& items = parent.get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    // Appended to the underlying vector, not inserted by name: a repeated
    // name must stay visible to the record reader.
    auto& members = static_cast<Members&>(parent.get_ref<Json::object_t&>());
    members.emplace_back(std::move(key_), std::move(value));
    return &members.back().second;
  }

  bool put(Json value) {
    if (skip_depth_ == 0) place(std::move(value));
    return true;
  }

  bool open(Json::value_t type) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
    } else if (open_.size() >= kMaxNesting) {
      place(Json(Json::value_t::discarded));
      skip_depth_ = 1;
    } else {
      // The open container is the last element of its parent, which gains no
      // element before this one closes, so the pointer stays valid.
      open_.push_back(place(Json(type)));
    }
    return true;
  }

  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
    } else {
      open_.pop_back();
    }
    return true;
  }

  Json& root_;
  std::vector<Json*> open_;
  std::uint64_t skip_depth_ = 0;
  std::string key_;
  std::size_t error_position_ = 0;
};

// A generic copy: repeated member names keep their last value at the place
// of the first, as a generic parse keeps them. Recursion is bounded by the
// nesting limit of the Document or of the caller's generic parse.
Result<Json, Error> generic_copy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::discarded:
      return fail(too_deep());
    case Json::value_t::array: {
      Json out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      const auto& source = value.get_ref<const Json::array_t&>();
      items.reserve(source.size());
      for (const Json& item : source) {
        auto copy = generic_copy(item);
        if (!copy.ok()) return fail(std::move(copy).error());
        items.push_back(std::move(copy).value());
      }
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      auto& members = static_cast<Members&>(out.get_ref<Json::object_t&>());
      const auto& source = value.get_ref<const Json::object_t&>();
      members.reserve(source.size());
      // Names index into the source, whose keys do not move.
      std::unordered_map<std::string_view, std::size_t> places;
      for (const auto& [name, member] : source) {
        auto copy = generic_copy(member);
        if (!copy.ok()) return fail(std::move(copy).error());
        const auto [place, added] = places.try_emplace(name, members.size());
        if (added) {
          members.emplace_back(name, std::move(copy).value());
        } else {
          members[place->second].second = std::move(copy).value();
        }
      }
      return out;
    }
    default:
      return value;
  }
}

bool is_optional(Presence presence) {
  return presence == Presence::kOptional || presence == Presence::kOptionalDefaulted;
}

bool is_defaulted(Presence presence) {
  return presence == Presence::kDefaulted || presence == Presence::kOptionalDefaulted;
}

Result<void, Error> read_field(const Field& field, const Json& value) {
  if (value.is_null() && is_optional(field.presence)) return {};
  auto read = field.read(value);
  if (!read.ok()) return fail(at_member(std::move(read).error(), field.name));
  return {};
}

Result<void, Error> read_named(const Json& value, const RecordRules& rules,
                               std::span<const Field> fields,
                               const UndeclaredMemberReader& on_undeclared) {
  std::uint64_t seen = 0;
  for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
    std::size_t i = 0;
    while (i < fields.size() && fields[i].name != name) ++i;
    if (i == fields.size()) {
      if (rules.strictness == Strictness::kStrict) {
        return fail(at_member(read_error("undeclared member"), name));
      }
      if (on_undeclared) {
        auto handled = on_undeclared(name, member);
        if (!handled.ok()) return fail(at_member(std::move(handled).error(), name));
      }
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (seen & bit) return fail(at_member(read_error("repeated member"), name));
    seen |= bit;
    BRACKWEN_TRY(read_field(fields[i], member));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!(seen & (std::uint64_t{1} << i)) && fields[i].presence == Presence::kRequired) {
      return fail(at_member(read_error("missing member"), fields[i].name));
    }
  }
  return {};
}

Result<void, Error> read_positional(const Json& value, std::span<const Field> fields) {
  const auto& items = value.get_ref<const Json::array_t&>();
  if (items.size() > fields.size()) return fail(read_error("too many elements"));
  for (std::size_t i = 0; i < items.size(); ++i) BRACKWEN_TRY(read_field(fields[i], items[i]));
  for (std::size_t i = items.size(); i < fields.size(); ++i) {
    if (!is_defaulted(fields[i].presence)) {
      return fail(at_member(read_error("missing element"), fields[i].name));
    }
  }
  return {};
}

}  // namespace

Error read_error(std::string_view reason) {
  return Error{std::string(kReadErrorCode), std::string(reason)};
}

Error at_member(Error error, std::string_view name) {
  return add_segment(std::move(error), std::string(name));
}

Error at_index(Error error, std::size_t index) {
  return add_segment(std::move(error), fmt::format("[{}]", index));
}

Document::Document(std::unique_ptr<Json> root) : root_(std::move(root)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<Document, Error> parse_document(std::string_view text) {
  // The parser would skip a byte order mark and take a NUL byte for the end of
  // the input (so "{}\0junk" would pass); neither can occur in JSON text.
  if (text.starts_with("\xEF\xBB\xBF")) return fail(read_error("invalid JSON at byte 0"));
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return fail(read_error(fmt::format("invalid JSON at byte {}", nul)));
  }
  auto root = std::make_unique<Json>();
  DocumentBuilder builder(*root);
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false)) {
      // The parser's own message may quote the input; only the place is kept.
      return fail(read_error(fmt::format("invalid JSON at byte {}", builder.error_position())));
    }
  } catch (const std::exception&) {
    return fail(read_error("invalid JSON"));
  }
  return Document(std::move(root));
}

Result<JsonValue, Error> parse_json_value(std::string_view text) {
  auto document = parse_document(text);
  if (!document.ok()) return fail(std::move(document).error());
  // The document holds a marker in place of anything deeper than the limit,
  // which the copy refuses.
  return read_json_value(document->root());
}

Result<std::string, Error> read_text(const Json& value) {
  if (!value.is_string()) return fail(wrong_kind(value, "a string"));
  return value.get_ref<const std::string&>();
}

Result<bool, Error> read_bool(const Json& value) {
  if (!value.is_boolean()) return fail(wrong_kind(value, "a boolean"));
  return value.get<bool>();
}

Result<std::uint64_t, Error> read_u64(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case Json::value_t::number_integer: {
      const auto signed_value = value.get<std::int64_t>();
      if (signed_value < 0) return fail(read_error("negative integer"));
      return static_cast<std::uint64_t>(signed_value);
    }
    default:
      return fail(wrong_kind(value, "an integer"));
  }
}

Result<std::int64_t, Error> read_i64(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto unsigned_value = value.get<std::uint64_t>();
      if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(read_error("integer out of range"));
      }
      return static_cast<std::int64_t>(unsigned_value);
    }
    default:
      return fail(wrong_kind(value, "an integer"));
  }
}

Result<std::filesystem::path, Error> read_path(const Json& value) {
  if (!value.is_string()) return fail(wrong_kind(value, "a string"));
  return std::filesystem::path(value.get_ref<const std::string&>());
}

Result<Timestamp, Error> read_timestamp(const Json& value) {
  if (!value.is_string()) return fail(wrong_kind(value, "a timestamp string"));
  const auto time = parse_rfc3339(value.get_ref<const std::string&>());
  if (!time) return fail(read_error("invalid timestamp"));
  return *time;
}

Result<JsonValue, Error> read_json_value(const Json& value) {
  auto copy = generic_copy(value);
  if (!copy.ok()) return fail(std::move(copy).error());
  return JsonValue(std::move(copy).value());
}

Result<void, Error> for_each_element(const Json& value,
                                     const std::function<Result<void, Error>(const Json&)>& each) {
  if (!value.is_array()) return fail(wrong_kind(value, "an array"));
  const auto& items = value.get_ref<const Json::array_t&>();
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto done = each(items[i]);
    if (!done.ok()) return fail(at_index(std::move(done).error(), i));
  }
  return {};
}

Result<void, Error> for_each_member(
    const Json& value,
    const std::function<Result<void, Error>(std::string_view name, const Json&)>& each) {
  if (!value.is_object()) return fail(wrong_kind(value, "an object"));
  for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
    auto done = each(name, member);
    if (!done.ok()) return fail(at_member(std::move(done).error(), name));
  }
  return {};
}

Result<void, Error> read_record(const Json& value, const RecordRules& rules,
                                std::span<const Field> fields,
                                const UndeclaredMemberReader& on_undeclared) {
  assert(fields.size() <= 64);
  if (value.is_object()) return read_named(value, rules, fields, on_undeclared);
  if (value.is_array() && rules.positional) return read_positional(value, fields);
  return fail(wrong_kind(value, rules.positional ? "an object or an array" : "an object"));
}

}  // namespace brackwen::json
