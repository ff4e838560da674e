#include "local-ipc/json_strict.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <vector>

namespace brackwen::ipc {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kInvalidJson = "invalid_json";

// Thrown from the parser callback to stop the parse at the first offence.
struct Refusal {
  std::string message;
};

}  // namespace

Result<Json, Error> parse_json_strict(std::string_view text) {
  // One set of member names per object still open, innermost last. Arrays
  // open no set: a key always belongs to the innermost open object.
  std::vector<std::unordered_set<std::string>> open_objects;
  const Json::parser_callback_t check = [&open_objects](int depth, Json::parse_event_t event,
                                                        Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // `depth` counts the containers around the one being opened.
        if (static_cast<std::size_t>(depth) >= kMaxJsonDepth) {
          throw Refusal{fmt::format("JSON nesting deeper than {} levels", kMaxJsonDepth)};
        }
        if (event == Json::parse_event_t::object_start) open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.back().insert(parsed.get_ref<const std::string&>()).second) {
          throw Refusal{"duplicate member in JSON object"};
        }
        break;
      default:
        break;
    }
    return true;
  };
  // The parser stops at a NUL byte as if the input ended there and skips a
  // leading byte-order mark; neither belongs in a JSON text we accept.
  if (text.find('\0') != std::string_view::npos) {
    return fail(Error{std::string(kInvalidJson), "NUL byte in JSON text"});
  }
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail(Error{std::string(kInvalidJson), "byte-order mark before JSON text"});
  }
  try {
    return Json::parse(text.begin(), text.end(), check);
  } catch (const Refusal& refusal) {
    return fail(Error{std::string(kInvalidJson), refusal.message});
  } catch (const Json::parse_error& error) {
    return fail(
        Error{std::string(kInvalidJson), fmt::format("invalid JSON at byte {}", error.byte)});
  } catch (const Json::exception&) {
    return fail(Error{std::string(kInvalidJson), "invalid JSON value"});
  }
}

}  // namespace brackwen::ipc
