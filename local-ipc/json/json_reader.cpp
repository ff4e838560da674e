/*
 * Turns JSON text into a tree and reads typed values out of it, with errors that name the place.
 * parse_document drives the library's event parser into DocumentBuilder, which leaves markers in
 * the tree for what it cannot hold: a discarded value for a container nested too deeply, a binary
 * value for an integer beyond 64 bits. The read functions then take single nodes, and read_record
 * matches an object's members or an array's elements to its fields. Errors pass outward through
 * the callers, each adding its own segment to the front of the path.
 */
#include "local-ipc/json/json_reader.h"

#include <fmt/core.h>

#include <algorithm>
#include <cassert>
#include <exception>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

namespace brackwen::json {
namespace {

using Members = Json::object_t::Container;

// Opens the path at the end of a message. add_segment finds the path by searching for this text,
// so a reason must not contain it.
constexpr std::string_view kAt = " (at ";

// Segments arrive from the innermost value outward, so each goes in front of the path so far.
// "missing member" with `id`, then index 2, then `items` becomes "(at id)", "(at [2].id)" and "(at
// items[2].id)": a dot follows a segment unless an index comes next.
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
  // The marker has no JSON type worth naming, so a typed reader that meets it reports the nesting
  // instead.
  if (value.is_discarded()) return too_deep();
  return read_error(fmt::format("expected {}, found {}", expected, value.type_name()));
}

// The line and column (both from 1) of the byte before `position`, as
// syntax errors name the place.
std::string line_and_column(std::string_view text, std::size_t position) {
  // Clamped, so a position past the end names the last byte.
  position = std::min(position, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < position; ++i) {
    if (text[i] == '\n' && i + 1 < position) {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("line {} column {}", line, position - line_start);
}

// Where the nesting of `text` first passes the limit: one byte past the
// opening bracket, or 0. Strings are skipped from quote to quote.
std::size_t too_deep_position(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped byte, so that an escaped quote does not end the string and
        // brackets after it are not counted.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Passes the limit at the same bracket at which DocumentBuilder::open refuses; the result is
      // one past it because line_and_column names the byte before its position.
      if (++depth > kMaxNesting) return i + 1;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return 0;
}

// The parser reports an integer that fits neither 64-bit type as a float, and only its spelling
// tells the two apart: 18446744073709551616 is an integer, 1e3 and 1.0 are not.
bool is_integer_spelling(std::string_view spelling) {
  return spelling.find_first_of(".eE") == std::string_view::npos;
}

// Builds a Document from the parser's events. Containers beyond the nesting
// limit become a discarded marker and everything inside them is only
// counted, so hostile nesting costs neither stack nor memory (unless the
// rules refuse them).
class DocumentBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  DocumentBuilder(Json& root, const ParseRules& rules) : root_(root), rules_(rules) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return put(Json(value)); }
  bool number_float(number_float_t value, const string_t& spelling) {
    // Real floats are stored as they are under every rule; the rules for big integers concern only
    // numbers spelled as integers.
    if (rules_.big_integers == ParseRules::BigIntegers::kRounded ||
        !is_integer_spelling(spelling)) {
      return put(Json(value));
    }
    if (rules_.big_integers == ParseRules::BigIntegers::kRefused) {
      // Returning false ends the parse without a parse_error event, so the reason and the digits
      // are kept here for parse_failure.
      fault_ = Fault::kBigInteger;
      spelling_ = spelling;
      return false;
    }
    // Keeps the exact digits as bytes. JSON text yields no binary values of its own, so a binary
    // node can only mean such a number; out_of_range_spelling gives the digits back and
    // generic_copy refuses the node.
    return put(Json::binary(binary_t::container_type(spelling.begin(), spelling.end())));
  }
  bool string(string_t& value) { return put(Json(std::move(value))); }
  bool binary(binary_t&) { return false; }  // JSON text has no binary values

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    // Held until the value arrives and place moves it into the tree. Names inside a skipped
    // container have no value to go with and are dropped.
    if (skip_depth_ == 0) key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const Json::exception& error) {
    error_position_ = position;
    const std::string_view message = error.what();
    // This test must come first: "unexpected end of input" contains "expected end of input", so in
    // the other order text that is cut short would be reported as having trailing characters.
    if (message.find("unexpected end of input") != std::string::npos) {
      fault_ = Fault::kEof;
    } else if (message.find("expected end of input") != std::string::npos) {
      fault_ = Fault::kTrailing;
    } else {
      fault_ = Fault::kSyntax;
    }
    return false;
  }

  // Why the parse stopped, kept here because a callback can tell the parser no more than false.
  enum class Fault { kNone, kSyntax, kEof, kTrailing, kTooDeep, kBigInteger, kRepeatedName };

  Fault fault() const { return fault_; }
  std::size_t error_position() const { return error_position_; }
  const std::string& spelling() const { return spelling_; }

 private:
  // Stores a value as the root, as the next array element or under the pending name, and returns
  // its address in the tree so that open can go on filling a container.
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

  // Drops scalars inside a skipped container but still returns true, so the parser goes on
  // checking the syntax of the rest.
  bool put(Json value) {
    if (skip_depth_ == 0) place(std::move(value));
    return true;
  }

  bool open(Json::value_t type) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
    } else if (open_.size() >= kMaxNesting) {
      // Reached with kMaxNesting containers already open, so the one starting now is the first
      // beyond the limit.
      if (rules_.refuse_deep) {
        fault_ = Fault::kTooDeep;
        return false;
      }
      place(Json(Json::value_t::discarded));
      // Counts the marked container itself, so its own closing bracket brings the count back to 0.
      // For "[[1]]" starting here the count goes 1, 2, the number is dropped, then 1 and 0, and
      // building resumes after it.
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
      // A skipped container was never pushed to open_, so nothing may be popped for it.
      --skip_depth_;
      return true;
    }
    Json& closing = *open_.back();
    open_.pop_back();
    // Only a closed object has all its members. Objects inside it closed earlier and are already
    // in order; members of a skipped container are never stored and so never compared.
    if (closing.is_object() && (rules_.sort_members || rules_.refuse_repeated_names)) {
      return order_members(static_cast<Members&>(closing.get_ref<Json::object_t&>()));
    }
    return true;
  }

  bool order_members(Members& members) {
    // Members already in order skip the rebuild, which allocates a second list.
    if (rules_.sort_members &&
        !std::is_sorted(members.begin(), members.end(),
                        [](const auto& a, const auto& b) { return a.first < b.first; })) {
      // Member names are const in place, so the sorted order is rebuilt.
      std::vector<std::size_t> order(members.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      // Sorts positions, not members, and keeps equal names in text order, so that a later repeat
      // still comes after an earlier one. Names b, a, b give the positions 1, 0, 2.
      std::stable_sort(order.begin(), order.end(), [&members](std::size_t a, std::size_t b) {
        return members[a].first < members[b].first;
      });
      Members sorted;
      sorted.reserve(members.size());
      for (const std::size_t i : order) {
        // The const name has to be copied; the value, which may be a large subtree, is moved.
        sorted.emplace_back(members[i].first, std::move(members[i].second));
      }
      members.swap(sorted);
    }
    if (!rules_.refuse_repeated_names) return true;
    // Sorting has put equal names side by side, so comparing neighbours finds every repeat without
    // a set.
    if (rules_.sort_members) {
      for (std::size_t i = 1; i < members.size(); ++i) {
        if (members[i].first == members[i - 1].first) return repeated(members[i].first);
      }
      return true;
    }
    // The views point at names inside `members`, which does not change during this loop.
    std::unordered_set<std::string_view> names;
    for (const auto& member : members) {
      if (!names.insert(member.first).second) return repeated(member.first);
    }
    return true;
  }

  // Returns false so that order_members and close can pass the refusal straight on to the parser.
  bool repeated(const std::string& name) {
    fault_ = Fault::kRepeatedName;
    spelling_ = name;
    return false;
  }

  // The root and the rules are referenced, not copied, so both must outlive the builder.
  Json& root_;
  const ParseRules& rules_;
  // The containers being filled, from the root to the innermost. Skipped ones are not among them,
  // so the size is at most kMaxNesting.
  std::vector<Json*> open_;
  // Number of open containers from the marked one inward; 0 while values are being stored.
  std::uint64_t skip_depth_ = 0;
  std::string key_;
  std::size_t error_position_ = 0;
  Fault fault_ = Fault::kNone;
  std::string spelling_;
};

// Words the builder's fault in one of two styles. The standard wording names line and column,
// which have to be worked out from the text again because the events for brackets and numbers
// carry no position.
Error parse_failure(std::string_view text, const DocumentBuilder& builder,
                    const ParseRules& rules) {
  using Fault = DocumentBuilder::Fault;
  if (!rules.standard_wording) {
    switch (builder.fault()) {
      case Fault::kTooDeep:
        return too_deep();
      case Fault::kBigInteger:
        return read_error("integer out of range");
      case Fault::kRepeatedName:
        return read_error("repeated member");
      default:
        // The parser's own message may quote the input; only the place is kept.
        return read_error(fmt::format("invalid JSON at byte {}", builder.error_position()));
    }
  }
  switch (builder.fault()) {
    case Fault::kTooDeep:
      return Error{"syntax",
                   "recursion limit exceeded at " + line_and_column(text, too_deep_position(text))};
    case Fault::kBigInteger: {
      const std::size_t at = text.find(builder.spelling());
      return Error{"syntax", "number out of range at " +
                                 line_and_column(text, at == std::string_view::npos
                                                           ? text.size()
                                                           : at + builder.spelling().size())};
    }
    case Fault::kRepeatedName:
      return Error{"duplicate_field", fmt::format("duplicate field `{}`", builder.spelling())};
    case Fault::kEof:
      // The input ended too early, so the place is its last byte, whatever position the parser
      // gave.
      return Error{"syntax", "EOF while parsing a value at " + line_and_column(text, text.size())};
    case Fault::kTrailing:
      return Error{"syntax",
                   "trailing characters at " + line_and_column(text, builder.error_position())};
    default:
      return Error{"syntax", "syntax error at " + line_and_column(text, builder.error_position())};
  }
}

// A generic copy: repeated member names keep their last value at the place
// of the first, as a generic parse keeps them. Recursion is bounded by the
// nesting limit of the Document or of the caller's generic parse.
Result<Json, Error> generic_copy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::discarded:
      // One marker anywhere inside makes the whole copy fail, so a finished copy never contains
      // one. The error gets no inner path here; callers add the place of the value as a whole.
      return fail(too_deep());
    case Json::value_t::binary:
      return fail(read_error("integer out of range"));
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
        // Copied before the name is looked up, so a value that must be refused fails the copy even
        // when a later repeat would have replaced it.
        auto copy = generic_copy(member);
        if (!copy.ok()) return fail(std::move(copy).error());
        // Records where a new name is about to go. For a:1, b:2, a:3 the places are a=0 and b=1;
        // the second a finds 0 and overwrites it, giving a:3, b:2.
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
  // Null counts as absent for the optional kinds: the field's reader is not called. For other
  // fields null goes to the reader, which decides.
  if (value.is_null() && is_optional(field.presence)) return {};
  auto read = field.read(value);
  if (!read.ok()) return fail(at_member(std::move(read).error(), field.name));
  return {};
}

// Goes through the members in stored order and looks up each one's field, so member order does not
// matter. Readers of earlier members have already run when a later member fails.
Result<void, Error> read_named(const Json& value, const RecordRules& rules,
                               std::span<const Field> fields,
                               const UndeclaredMemberReader& on_undeclared) {
  // One bit per field: with three fields of which the first and third were met this is 1 + 4 = 5,
  // and the clear bit 2 shows that the second is absent.
  std::uint64_t seen = 0;
  for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
    std::size_t i = 0;
    while (i < fields.size() && fields[i].name != name) ++i;
    if (i == fields.size()) {
      if (rules.strictness == Strictness::kStrict) {
        return fail(at_member(read_error("undeclared member"), name));
      }
      // Without a callback, an undeclared member is passed over when the rules are not strict.
      if (on_undeclared) {
        auto handled = on_undeclared(name, member);
        if (!handled.ok()) return fail(at_member(std::move(handled).error(), name));
      }
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << i;
    // Covers declared fields only; an undeclared name that repeats reaches the callback each time.
    if (seen & bit) return fail(at_member(read_error("repeated member"), name));
    seen |= bit;
    BRACKWEN_TRY(read_field(fields[i], member));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // By name only a required field must be present; the other kinds may be left out without an
    // error.
    if (!(seen & (std::uint64_t{1} << i)) && fields[i].presence == Presence::kRequired) {
      return fail(at_member(read_error("missing member"), fields[i].name));
    }
  }
  return {};
}

// Element i belongs to field i, so fields can be left off only at the end, and only defaulted
// ones. An optional field without a default still needs its element, which may be null: with three
// fields and two elements, the third must be defaulted.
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

// Gives errors made here one common code, so that only the message tells them apart; the standard
// wording of parse errors uses codes of its own.
Error read_error(std::string_view reason) {
  return Error{std::string(kReadErrorCode), std::string(reason)};
}

Error at_member(Error error, std::string_view name) {
  return add_segment(std::move(error), std::string(name));
}

Error at_index(Error error, std::size_t index) {
  return add_segment(std::move(error), fmt::format("[{}]", index));
}

// Holds a JSON null rather than a null pointer; only a moved-from Document has no tree.
Document::Document() : root_(std::make_unique<Json>()) {}
// Takes over the tree. It stays at its heap address when the Document is moved, so references to
// its nodes survive the move.
Document::Document(std::unique_ptr<Json> root) : root_(std::move(root)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<Document, Error> parse_document(std::string_view text, const ParseRules& rules) {
  // The parser would skip a byte order mark and take a NUL byte for the end of
  // the input (so "{}\0junk" would pass); neither can occur in JSON text.
  const std::size_t bad = text.starts_with("\xEF\xBB\xBF") ? 0 : text.find('\0');
  if (bad != std::string_view::npos) {
    if (!rules.standard_wording) {
      return fail(read_error(fmt::format("invalid JSON at byte {}", bad)));
    }
    return fail(Error{"syntax", "expected value at " + line_and_column(text, bad + 1)});
  }
  auto root = std::make_unique<Json>();
  DocumentBuilder builder(*root, rules);
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false)) {
      // The partly built tree is dropped with `root`; no caller gets to see it.
      return fail(parse_failure(text, builder, rules));
    }
  } catch (const std::exception&) {
    // Turns an exception from the library or the builder, such as a failed allocation, into an
    // ordinary error, which has no place to name.
    return fail(rules.standard_wording ? Error{"syntax", "invalid JSON"}
                                       : read_error("invalid JSON"));
  }
  return Document(std::move(root));
}

// Returns an empty view for every other kind of value. The view points into `value` and is valid
// only as long as that node is.
std::string_view out_of_range_spelling(const Json& value) {
  if (!value.is_binary()) return {};
  const auto& bytes = value.get_binary();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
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

// The parser delivers numbers with a minus sign as signed and the others as unsigned, so both
// kinds are accepted. Floats are refused even when whole, such as 1.0.
Result<std::uint64_t, Error> read_u64(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case Json::value_t::number_integer: {
      const auto signed_value = value.get<std::int64_t>();
      // Tests the value, not the sign in the text, so "-0" reads as 0.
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
      // Checked before the cast, which would otherwise turn 9223372036854775808 into a negative
      // number; 9223372036854775807 still passes.
      if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(read_error("integer out of range"));
      }
      return static_cast<std::int64_t>(unsigned_value);
    }
    default:
      return fail(wrong_kind(value, "an integer"));
  }
}

// Takes the string as it stands: an empty one gives an empty path, and whether the path exists is
// not checked.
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

// The result is a copy of its own and does not depend on the Document that `value` belongs to.
Result<JsonValue, Error> read_json_value(const Json& value) {
  auto copy = generic_copy(value);
  if (!copy.ok()) return fail(std::move(copy).error());
  return JsonValue(std::move(copy).value());
}

// Stops at the first element that fails and puts its index, counted from 0, in front of the
// error's path; an empty array succeeds without a call.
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

// Visits members in stored order and does not filter repeated names, so `each` may see the same
// name twice.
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
  // read_named keeps one bit per field in a 64-bit mask, and shifting by 64 or more is undefined.
  // The assertion is gone when NDEBUG is defined, so callers must keep to the limit themselves.
  assert(fields.size() <= 64);
  if (value.is_object()) return read_named(value, rules, fields, on_undeclared);
  // For an array neither strictness nor the callback plays a part: surplus elements are refused in
  // any case.
  if (value.is_array() && rules.positional) return read_positional(value, fields);
  return fail(wrong_kind(value, rules.positional ? "an object or an array" : "an object"));
}

}  // namespace brackwen::json
