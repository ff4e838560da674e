#include "local-ipc/json/json_writer.h"

#include <nlohmann/json.hpp>

namespace brackwen::json {
namespace {

template <class J>
Result<std::string, Error> dump_compact(const J& value) {
  try {
    return value.dump(-1, ' ', /*ensure_ascii=*/false, J::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error{std::string(kEncodeErrorCode), e.what()});
  }
}

}  // namespace

Result<std::string, Error> write_json(const nlohmann::ordered_json& value) {
  return dump_compact(value);
}

Result<std::string, Error> write_json(const nlohmann::json& value) { return dump_compact(value); }

Result<void, Error> append_json_string(std::string& out, std::string_view text) {
  auto literal = dump_compact(nlohmann::json(text));
  if (!literal.ok()) return fail(std::move(literal).error());
  out += *literal;
  return {};
}

void append_json_timestamp(std::string& out, Timestamp time) {
  out += '"';
  append_rfc3339(out, time);
  out += '"';
}

}  // namespace brackwen::json
