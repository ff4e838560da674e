/*
 * Encodes JSON trees as compact text and reports encoder failures as error values. Scalars, string
 * literals and whole documents go through one encoding helper, the only place where the library's
 * exception is caught. The sorted form walks containers itself and writes into the caller's buffer
 * as it goes, so after an error the buffer may hold a partial document.
 */
#include "local-ipc/json/json_writer.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

namespace brackwen::json {
namespace {

template <class J>
Result<std::string, Error> dump_compact(const J& value) {
  try {
    // An indent of -1 selects the single-line form. The strict handler throws on malformed UTF-8
    // instead of replacing or dropping bytes.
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
  // The literal is complete before `out` is touched, so a failure here appends nothing.
  auto literal = dump_compact(nlohmann::json(text));
  if (!literal.ok()) return fail(std::move(literal).error());
  out += *literal;
  return {};
}

Result<void, Error> append_sorted_json(std::string& out, const nlohmann::ordered_json& value) {
  using Json = nlohmann::ordered_json;
  switch (value.type()) {
    case Json::value_t::object: {
      // Sorting pointers leaves the const value as it is and copies no subtree.
      std::vector<const Json::object_t::value_type*> members;
      members.reserve(value.size());
      for (const auto& member : value.get_ref<const Json::object_t&>()) members.push_back(&member);
      // Names compare as unsigned bytes, and the stable sort keeps repeated names in the order
      // they were held.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto* a, const auto* b) { return a->first < b->first; });
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ',';
        BRACKWEN_TRY(append_json_string(out, members[i]->first));
        out += ':';
        // Nesting is bounded by the parse that made the value.
        BRACKWEN_TRY(append_sorted_json(out, members[i]->second));
      }
      out += '}';
      return {};
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ',';
        first = false;
        BRACKWEN_TRY(append_sorted_json(out, item));
      }
      out += ']';
      return {};
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return fail(Error{std::string(kEncodeErrorCode), "value holds no JSON"});
    default: {
      auto scalar = dump_compact(value);
      if (!scalar.ok()) return fail(std::move(scalar).error());
      out += *scalar;
      return {};
    }
  }
}

}  // namespace brackwen::json
