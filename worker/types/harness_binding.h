// The harness binding of a jcode home ("binding.json"): the scope in which the
// last harness session ran and that session, read from a state document and
// written exactly; and the harness's run report of one turn.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/base/result.h"
#include "local-ipc/json/json_reader.h"
#include "local-ipc/json/json_value.h"

namespace brackwen::worker::jcode {

// A directory as the turn opened it: its path and, on Linux, st_dev and
// st_ino.
struct DirectoryRef {
  std::string path;
  std::uint64_t volume = 0;
  std::uint64_t file_index = 0;

  bool operator==(const DirectoryRef&) const = default;
};

struct Scope {
  DirectoryRef repo;
  std::optional<DirectoryRef> workspace;
  std::string endpoint;
  std::string model;
  std::string credential_hash;
  std::uint8_t prompt_reference_version = 0;

  bool operator==(const Scope&) const = default;
};

using Uuid = std::array<std::uint8_t, 16>;

struct Entry {
  Uuid id{};
  std::string text;

  bool operator==(const Entry&) const = default;
};

struct SavedSession {
  json::JsonValue snapshot;
  std::vector<json::JsonValue> journal;
  std::vector<Entry> prompts;

  bool operator==(const SavedSession&) const = default;
};

struct Binding {
  Scope scope;
  std::optional<SavedSession> session;

  bool operator==(const Binding&) const = default;
};

struct Report {
  std::string session_id;
  std::string provider;
  std::string model;
  std::string text;

  bool operator==(const Report&) const = default;
};

// Readers from a parsed state document (`json::parse_state_document`).
Result<Binding, Error> jcode_binding_from_value(const json::Json& value);
Result<Scope, Error> jcode_scope_from_value(const json::Json& value);
Result<SavedSession, Error> saved_session_from_value(const json::Json& value);
Result<Entry, Error> prompt_entry_from_value(const json::Json& value);
Result<std::vector<Entry>, Error> prompt_entries_from_value(const json::Json& value);

// The binding's compact text in its fixed key order, objects inside the
// carried values sorted by name. Fails on text that is not UTF-8 (a path
// with no Unicode form).
Result<std::string, Error> write_jcode_binding(const Binding& binding);

// 32 hex digits, grouped 8-4-4-4-12, grouped in braces, or "urn:uuid:" and
// grouped; either case.
std::optional<Uuid> parse_uuid(std::string_view text);
// Grouped, lower case.
std::string format_uuid(const Uuid& id);

// The whole of the harness's standard output; undeclared members skipped.
Result<Report, Error> parse_jcode_report(std::string_view text);

}  // namespace brackwen::worker::jcode
