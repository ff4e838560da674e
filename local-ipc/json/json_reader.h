// The one JSON reading toolkit of the records of every program.
//
// A record is read either from JSON text (`read_json_text`) or from a value that
// a caller already parsed; both routes end in the same record reader, which
// takes a `const Json&`. A record reader lists its fields in declaration order
// and hands them to `read_record`, which takes the object (named) form and the
// array (positional) form, refuses a declared member given twice, skips or
// refuses undeclared members, and applies the presence marks. Values are read
// by the kind readers below; `into` binds one to a field of the record.
//
// A reading error is one `Error` with code `kReadErrorCode`; its message names
// the place of the fault but never quotes a value, so that secrets in the
// input stay out of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "local-ipc/base/result.h"
#include "local-ipc/json/json_value.h"
#include "local-ipc/json/timestamp.h"

namespace brackwen::json {

inline constexpr std::string_view kReadErrorCode = "invalid_record";

// Arrays and objects that a reader descends into may nest this deep, the
// record's own object or array counting as the first level.
inline constexpr std::size_t kMaxNesting = 127;

// A reading error with `reason`.
Error read_error(std::string_view reason);
// `error` seen from the enclosing record (member `name`) or list (`index`).
Error at_member(Error error, std::string_view name);
Error at_index(Error error, std::size_t index);

// How a parse treats what the plain grammar allows but a reader may not.
struct ParseRules {
  // Nesting beyond `kMaxNesting`: held as a marker that fails any reader that
  // looks at it (and skipped freely elsewhere), or refused anywhere.
  bool refuse_deep = false;
  // An integer outside both 64-bit ranges: the parser's rounded double, a
  // marker holding its spelling (see `out_of_range_spelling`), or refused.
  enum class BigIntegers { kRounded, kMarked, kRefused } big_integers = BigIntegers::kRounded;
  // A repeated member name: kept (for readers that name it), or refused.
  bool refuse_repeated_names = false;
  // Object members in ascending byte order of their names instead of their
  // order in the text.
  bool sort_members = false;
  // Syntax errors in the standard wording, with line and column, instead of
  // the byte offset.
  bool standard_wording = false;
};

inline constexpr ParseRules kDaemonParse{};

// JSON text parsed for the record readers. Unlike a generic parse it keeps
// every occurrence of a repeated member name (so that a reader can refuse a
// repeated declared member and still skip repeated undeclared ones) and it
// never stores arrays or objects nested deeper than `kMaxNesting`: their
// place holds a marker that fails any reader that looks at it, while the
// members a reader skips may nest without limit. The parse itself is
// iterative. Never hand `root()` or a part of it on as a generic value: take
// "JSON value" fields through `read_json_value`, which folds repeated names.
class Document {
 public:
  Document();  // holds null
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  const Json& root() const { return *root_; }

 private:
  friend Result<Document, Error> parse_document(std::string_view text, const ParseRules& rules);
  explicit Document(std::unique_ptr<Json> root);
  std::unique_ptr<Json> root_;
};

// Exactly one JSON value, optionally surrounded by blanks (space, tab, CR,
// LF); a byte order mark or anything else after the value is an error.
Result<Document, Error> parse_document(std::string_view text,
                                       const ParseRules& rules = kDaemonParse);

// The spelling, as the text gave it, of an integer outside both 64-bit
// ranges that the parse marked (see ParseRules); empty for any other value.
std::string_view out_of_range_spelling(const Json& value);

// The generic parse of callers that look at a reply before reading a record
// from it (or from one of its members): the rules of `parse_document`, every
// array and object of the input limited to `kMaxNesting` levels, skipped or
// not, and a repeated member name keeping its last value (at the place of the
// first), so that a record read from the value never sees a repeated name.
Result<JsonValue, Error> parse_json_value(std::string_view text);

// Parses `text` and reads it with `reader` (a function from `const Json&` to
// a `Result`).
template <class Reader>
auto read_json_text(std::string_view text, Reader&& reader)
    -> std::invoke_result_t<Reader&, const Json&> {
  auto document = parse_document(text);
  if (!document.ok()) return fail(std::move(document).error());
  return reader(document->root());
}

// --- Kind readers. Each refuses a value of another JSON kind, null included.

Result<std::string, Error> read_text(const Json& value);
Result<bool, Error> read_bool(const Json& value);
// Integers: no fraction or exponent (1.0 and 1e0 are refused), in range.
Result<std::uint64_t, Error> read_u64(const Json& value);
Result<std::int64_t, Error> read_i64(const Json& value);
// "text, held as a file-system path": any string, kept unchanged.
Result<std::filesystem::path, Error> read_path(const Json& value);
// An RFC 3339 date-time with offset, as a string.
Result<Timestamp, Error> read_timestamp(const Json& value);
// Any value, null included, copied unexamined; repeated member names keep
// their last value (at the place of the first), as a generic parse does.
// Fails only on nesting deeper than the limit.
Result<JsonValue, Error> read_json_value(const Json& value);

// Calls `each` on every element of an array in order (errors carry the
// element's index); any other kind is an error.
Result<void, Error> for_each_element(const Json& value,
                                     const std::function<Result<void, Error>(const Json&)>& each);
// Calls `each` on every member of an object in order, repeated names
// included; any other kind, an array included, is an error.
Result<void, Error> for_each_member(
    const Json& value,
    const std::function<Result<void, Error>(std::string_view name, const Json&)>& each);

// The items that `element` reads from each value that `for_each` visits
// (`for_each_element` or a walk of another wording), in order.
template <class Reader, class ForEach>
auto items_read_by(Reader element, ForEach for_each) {
  using Item = std::remove_cvref_t<
      decltype(std::declval<std::invoke_result_t<Reader&, const Json&>>().value())>;
  return [element, for_each](const Json& value) -> Result<std::vector<Item>, Error> {
    std::vector<Item> items;
    auto done = for_each(value, [&](const Json& each) -> Result<void, Error> {
      auto item = element(each);
      if (!item.ok()) return fail(std::move(item).error());
      items.push_back(std::move(item).value());
      return {};
    });
    if (!done.ok()) return fail(std::move(done).error());
    return items;
  };
}

// "list of X": a reader of an array whose every element `element` reads.
template <class Reader>
auto list_of(Reader element) {
  return items_read_by(std::move(element), for_each_element);
}

// What `element` reads from the value of each member that `for_each`
// visits (`for_each_member` or a walk of another wording), by member name; a
// repeated name keeps its later value.
template <class Reader, class ForEach>
auto members_read_by(Reader element, ForEach for_each) {
  using Item = std::remove_cvref_t<
      decltype(std::declval<std::invoke_result_t<Reader&, const Json&>>().value())>;
  return [element, for_each](const Json& value) -> Result<std::map<std::string, Item>, Error> {
    std::map<std::string, Item> items;
    auto done =
        for_each(value, [&](std::string_view name, const Json& each) -> Result<void, Error> {
          auto item = element(each);
          if (!item.ok()) return fail(std::move(item).error());
          items.insert_or_assign(std::string(name), std::move(item).value());
          return {};
        });
    if (!done.ok()) return fail(std::move(done).error());
    return items;
  };
}

// "map of text to record X": member names are free.
template <class Reader>
auto map_of(Reader element) {
  return members_read_by(std::move(element), for_each_member);
}

// --- Records.

enum class Strictness {
  kTolerant,  // undeclared members are skipped (remote service, cache, worker)
  kStrict,    // undeclared members are refused (local request bodies)
};

enum class Presence {
  kRequired,           // must be present and not null
  kOptional,           // absent or null leaves the field absent
  kDefaulted,          // absent keeps the default; null is refused
  kOptionalDefaulted,  // as optional, and may be left off the end of the positional form
};

// Reads one present value into the record. For optional fields it is not
// called on null.
using FieldReader = std::function<Result<void, Error>(const Json&)>;

struct Field {
  std::string_view name;
  Presence presence;
  FieldReader read;
};

// Binds `reader` (from `const Json&` to `Result<U>`) to `out`, which is a U
// or a std::optional<U>.
template <class T, class Reader>
FieldReader into(T& out, Reader reader) {
  return [&out, reader](const Json& value) -> Result<void, Error> {
    auto read = reader(value);
    if (!read.ok()) return fail(std::move(read).error());
    out = std::move(read).value();
    return {};
  };
}

struct RecordRules {
  Strictness strictness = Strictness::kTolerant;
  // Whether the array form is accepted besides the object form.
  bool positional = true;
};

inline constexpr RecordRules kTolerantRecord{};
inline constexpr RecordRules kStrictRecord{Strictness::kStrict};

// Receives each undeclared member of a tolerant record that should not simply
// be skipped (for records that hand such members on).
using UndeclaredMemberReader =
    std::function<Result<void, Error>(std::string_view name, const Json&)>;

// Reads `value` as a record with `fields` (at most 64, in declaration order).
// Fields that are not given keep what the record already holds, so the
// record's own initial values are the defaults.
Result<void, Error> read_record(const Json& value, const RecordRules& rules,
                                std::span<const Field> fields,
                                const UndeclaredMemberReader& on_undeclared = {});

}  // namespace brackwen::json
