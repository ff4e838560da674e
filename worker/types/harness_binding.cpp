/*
 * Converts a saved harness binding between parsed JSON and typed records, and reads the harness's
 * run report. Reading goes down from `jcode_binding_from_value` through the scope and session
 * readers to directories, prompts and UUIDs, and an error at a lower level is passed up in place
 * of the record. `write_jcode_binding` goes the other way by appending text by hand, so a member
 * added to a reader has to be added there too, at its place in the fixed order.
 */
#include "worker/types/harness_binding.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "local-ipc/json/json_writer.h"
#include "local-ipc/json/struct_reader.h"

namespace brackwen::worker::jcode {
namespace {

using json::Field;
using json::Json;
using json::Presence;
using json::StructShape;

constexpr std::string_view kTuple = "a tuple of size 2";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A JSON array of exactly two elements, the second read by `second`.
Result<const Json::array_t*, Error> pair_items(const Json& value) {
  if (!value.is_array()) return fail(json::invalid_type(value, kTuple));
  const auto& items = value.get_ref<const Json::array_t&>();
  // Only a short array is refused here. `directory_ref` calls `no_more_than_two` once the elements
  // are read, so a bad element is reported ahead of an excess one.
  if (items.size() < 2) return fail(json::invalid_length(items.size(), kTuple));
  // Points into `value`, so it is good only while that JSON is alive.
  return &items;
}

Result<void, Error> no_more_than_two(const Json::array_t& items) {
  if (items.size() > 2) return fail(json::invalid_length(items.size(), "fewer elements in array"));
  return {};
}

// Reads `["/r",[1,2]]` as path `/r`, volume 1 and file index 2. Both numbers take the full
// unsigned 64-bit range; -1 and 1.5 are refused.
Result<DirectoryRef, Error> directory_ref(const Json& value) {
  auto items = pair_items(value);
  if (!items.ok()) return fail(std::move(items).error());
  DirectoryRef ref;
  const Json& path = (**items)[0];
  if (!path.is_string()) return fail(json::invalid_type(path, "path string"));
  ref.path = path.get_ref<const std::string&>();
  auto identity = pair_items((**items)[1]);
  if (!identity.ok()) return fail(std::move(identity).error());
  auto volume = json::u64_value((**identity)[0]);
  if (!volume.ok()) return fail(std::move(volume).error());
  auto index = json::u64_value((**identity)[1]);
  if (!index.ok()) return fail(std::move(index).error());
  BRACKWEN_TRY(no_more_than_two(**identity));
  BRACKWEN_TRY(no_more_than_two(**items));
  ref.volume = *volume;
  ref.file_index = *index;
  return ref;
}

Result<Uuid, Error> uuid_value(const Json& value) {
  if (!value.is_string()) return fail(json::invalid_type(value, "a UUID string"));
  const auto id = parse_uuid(value.get_ref<const std::string&>());
  if (!id) return fail(json::invalid_value("string", "a UUID string"));
  return *id;
}

// Appends the form that `directory_ref` reads. On failure `out` keeps a half-written array, so the
// caller has to drop it.
Result<void, Error> append_directory(std::string& out, const DirectoryRef& ref) {
  out += '[';
  BRACKWEN_TRY(json::append_json_string(out, ref.path));
  out += fmt::format(",[{},{}]]", ref.volume, ref.file_index);
  return {};
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
  // The two wrappers can't be combined: `urn:uuid:` followed by a braced UUID leaves 38
  // characters, which fail the length check.
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  // 32 digits plus four dashes make 36; 32 is the form with no dashes. With the length fixed here,
  // the loop can't write past the 16 bytes of `id`.
  const bool grouped = text.size() == 36;
  if (!grouped && text.size() != 32) return std::nullopt;
  Uuid id{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The dashes follow 8, 12, 16 and 20 digits, which puts them at 8, 13, 18 and 23 once earlier
    // dashes are counted.
    if (grouped && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int value = hex_digit(text[i]);
    if (value < 0) return std::nullopt;
    // An even digit fills the high half of a byte, an odd one the low half: `a` then `b` gives
    // 0xA0, then 0xAB.
    id[digit / 2] = static_cast<std::uint8_t>(id[digit / 2] | (value << (digit % 2 ? 0 : 4)));
    ++digit;
  }
  return id;
}

std::string format_uuid(const Uuid& id) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Two digits per byte, so dashes before bytes 4, 6, 8 and 10 come after 8, 12, 16 and 20
    // digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[id[i] >> 4];
    out += kHex[id[i] & 0xF];
  }
  return out;
}

// Row order matters as well as names, because `read_struct` also takes an array by position. Four
// elements are enough here, since the last two rows may be absent and then keep an empty string
// and 0.
Result<Scope, Error> jcode_scope_from_value(const Json& value) {
  Scope scope;
  const Field fields[] = {
      {"repo", Presence::kRequired, json::into(scope.repo, directory_ref)},
      {"workspace", Presence::kOptional, json::into(scope.workspace, directory_ref)},
      {"endpoint", Presence::kRequired, json::into(scope.endpoint, json::string_value)},
      {"model", Presence::kRequired, json::into(scope.model, json::string_value)},
      {"credential_hash", Presence::kDefaulted,
       json::into(scope.credential_hash, json::string_value)},
      {"prompt_reference_version", Presence::kDefaulted,
       json::into(scope.prompt_reference_version, json::u8_value)},
  };
  BRACKWEN_TRY(json::read_struct(value, StructShape{"Scope", true}, fields));
  return scope;
}

Result<Entry, Error> prompt_entry_from_value(const Json& value) {
  Entry entry;
  const Field fields[] = {
      {"id", Presence::kRequired, json::into(entry.id, uuid_value)},
      {"text", Presence::kRequired, json::into(entry.text, json::string_value)},
  };
  BRACKWEN_TRY(json::read_struct(value, StructShape{"Entry", true}, fields));
  return entry;
}

Result<std::vector<Entry>, Error> prompt_entries_from_value(const Json& value) {
  return json::sequence_of(prompt_entry_from_value)(value);
}

// `snapshot` may be any JSON value, even null, but has to be present; `prompts` may be absent,
// which gives an empty list.
Result<SavedSession, Error> saved_session_from_value(const Json& value) {
  SavedSession session;
  const Field fields[] = {
      {"snapshot", Presence::kRequired, json::into(session.snapshot, json::any_value)},
      {"journal", Presence::kRequired,
       json::into(session.journal, json::sequence_of(json::any_value))},
      {"prompts", Presence::kDefaulted, json::into(session.prompts, prompt_entries_from_value)},
  };
  BRACKWEN_TRY(json::read_struct(value, StructShape{"SavedSession", true}, fields));
  return session;
}

// `session` may be null or absent in an object, yet the array form needs both elements.
Result<Binding, Error> jcode_binding_from_value(const Json& value) {
  Binding binding;
  const Field fields[] = {
      {"scope", Presence::kRequired, json::into(binding.scope, jcode_scope_from_value)},
      {"session", Presence::kOptional, json::into(binding.session, saved_session_from_value)},
  };
  BRACKWEN_TRY(json::read_struct(value, StructShape{"Binding", true}, fields));
  return binding;
}

Result<std::string, Error> write_jcode_binding(const Binding& binding) {
  const Scope& scope = binding.scope;
  std::string out = R"({"scope":{"repo":)";
  BRACKWEN_TRY(append_directory(out, scope.repo));
  out += R"(,"workspace":)";
  if (scope.workspace) {
    BRACKWEN_TRY(append_directory(out, *scope.workspace));
  } else {
    out += "null";
  }
  out += R"(,"endpoint":)";
  BRACKWEN_TRY(json::append_json_string(out, scope.endpoint));
  out += R"(,"model":)";
  BRACKWEN_TRY(json::append_json_string(out, scope.model));
  out += R"(,"credential_hash":)";
  BRACKWEN_TRY(json::append_json_string(out, scope.credential_hash));
  // In the format string `{}` is the number and `}}` is one literal brace, which closes `scope`.
  out +=
      fmt::format(R"(,"prompt_reference_version":{}}},"session":)", scope.prompt_reference_version);
  if (!binding.session) {
    out += "null}";
    return out;
  }
  const SavedSession& session = *binding.session;
  out += R"({"snapshot":)";
  BRACKWEN_TRY(json::append_sorted_json(out, session.snapshot.get()));
  out += R"(,"journal":[)";
  for (std::size_t i = 0; i < session.journal.size(); ++i) {
    if (i > 0) out += ',';
    BRACKWEN_TRY(json::append_sorted_json(out, session.journal[i].get()));
  }
  out += R"(],"prompts":[)";
  for (std::size_t i = 0; i < session.prompts.size(); ++i) {
    if (i > 0) out += ',';
    // The id needs no escaping, as `format_uuid` gives only hex digits and dashes.
    out += R"({"id":")" + format_uuid(session.prompts[i].id) + R"(","text":)";
    BRACKWEN_TRY(json::append_json_string(out, session.prompts[i].text));
    out += '}';
  }
  out += "]}}";
  return out;
}

Result<Report, Error> parse_jcode_report(std::string_view text) {
  return json::read_text_document(text, [](const Json& value) -> Result<Report, Error> {
    Report report;
    const Field fields[] = {
        {"session_id", Presence::kRequired, json::into(report.session_id, json::string_value)},
        {"provider", Presence::kRequired, json::into(report.provider, json::string_value)},
        {"model", Presence::kRequired, json::into(report.model, json::string_value)},
        {"text", Presence::kRequired, json::into(report.text, json::string_value)},
    };
    BRACKWEN_TRY(json::read_struct(value, StructShape{"Report", false}, fields));
    return report;
  });
}

}  // namespace brackwen::worker::jcode
