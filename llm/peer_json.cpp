#include "llm/peer_json.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "local-ipc/json/json_writer.h"

namespace brackwen::llm {

bool json_nesting_exceeds(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* p = begin; p < end; ++p) {
    switch (*p) {
      case '"':
        // Strings make up most of a chat body: jump from quote to quote and
        // count the backslashes before each to tell an escaped one.
        for (;;) {
          const auto* quote = static_cast<const char*>(
              std::memchr(p + 1, '"', static_cast<std::size_t>(end - p - 1)));
          if (quote == nullptr) return false;  // unterminated: the parse refuses it
          const char* back = quote;
          while (back > p + 1 && back[-1] == '\\') --back;
          p = quote;
          if ((quote - back) % 2 == 0) break;
        }
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

std::optional<nlohmann::json> parse_peer_json(std::string_view text) {
  // The library's lexer takes a NUL byte for the end of the input and skips
  // a leading byte-order mark; neither may make bytes after a value, or
  // before it, pass unseen.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // Checked before parsing, so that no value deeper than the bound is ever
  // built: the library copies and writes values recursively.
  if (json_nesting_exceeds(text, kMaxPeerJsonDepth)) return std::nullopt;
  try {
    auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr,
                                       /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> write_peer_json(const nlohmann::json& value) {
  auto text = json::write_json(value);
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

}  // namespace brackwen::llm
