#include "runtime/projection/cache_json.h"

#include <nlohmann/json.hpp>

#include "local-ipc/json/json_writer.h"

namespace brackwen::projection {

namespace {

// The library's plain json type keeps object members in a std::map, so
// writing it yields them sorted. The values reaching here come from the
// bounded-nesting readers, so the recursion is bounded too.
nlohmann::json to_sorted(const json::Json& value) {
  switch (value.type()) {
    case json::Json::value_t::object: {
      nlohmann::json object = nlohmann::json::object();
      for (const auto& [name, member] : value.items()) object[name] = to_sorted(member);
      return object;
    }
    case json::Json::value_t::array: {
      nlohmann::json array = nlohmann::json::array();
      for (const auto& element : value) array.push_back(to_sorted(element));
      return array;
    }
    case json::Json::value_t::string:
      return value.get_ref<const std::string&>();
    case json::Json::value_t::boolean:
      return value.get<bool>();
    case json::Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case json::Json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case json::Json::value_t::number_float:
      return value.get<double>();
    case json::Json::value_t::binary:
      return value.get_binary();
    case json::Json::value_t::null:
    case json::Json::value_t::discarded:
      break;
  }
  return nullptr;
}

}  // namespace

Result<std::string, Error> write_cache_document(const json::Json& value) {
  return json::write_json(to_sorted(value));
}

}  // namespace brackwen::projection
