/*
 * Serialises a JSON value by walking it recursively and appending to a single output string.
 * Objects and arrays recurse through append_value, while keys and string values both go through
 * append_string. A false result at any depth ends the walk, and write then drops the partial text
 * and returns nothing.
 */
#include "cli/output/json_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "local-ipc/utf8.h"

namespace brackwen::cli {

namespace {

// The UTF-8 check comes before the opening quote, so a rejected string adds nothing to out.
bool append_string(std::string& out, const std::string& text) {
  if (!ipc::is_valid_utf8(text)) return false;
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A continue goes on to the next byte of the for loop; a byte without a short escape breaks
    // out to the range tests below.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return true;
}

// The iterators point into object, which must stay alive and unchanged while they are used.
std::vector<Json::const_iterator> sorted_members(const Json& object) {
  std::vector<Json::const_iterator> members;
  for (auto it = object.begin(); it != object.end(); ++it) members.push_back(it);
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.key() < b.key(); });
  return members;
}

// `indent` < 0 writes the compact form.
bool append_value(std::string& out, const Json& value, int indent, int depth) {
  const bool pretty = indent >= 0;
  // Call this only when pretty: a negative indent times a level above 0 would become a huge count
  // in the cast. With indent 2, level 3 gives 6 blanks.
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent * level), ' ');
  };
  switch (value.type()) {
    case Json::value_t::string:
      return append_string(out, value.get_ref<const std::string&>());
    case Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return true;
      }
      out += '{';
      bool first = true;
      for (const auto& member : sorted_members(value)) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(depth + 1);
        if (!append_string(out, member.key())) return false;
        out += pretty ? ": " : ":";
        if (!append_value(out, member.value(), indent, depth + 1)) return false;
      }
      if (pretty) newline(depth);
      out += '}';
      return true;
    }
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return true;
      }
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(depth + 1);
        if (!append_value(out, element, indent, depth + 1)) return false;
      }
      if (pretty) newline(depth);
      out += ']';
      return true;
    }
    // A discarded value is what a failed non-throwing parse leaves behind; it has no JSON form, so
    // the write fails.
    case Json::value_t::discarded:
      return false;
    default:
      // Numbers, booleans and null hold no text that needs our escaping.
      out += value.dump();
      return true;
  }
}

std::optional<std::string> write(const Json& value, int indent) {
  std::string out;
  if (!append_value(out, value, indent, 0)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> write_json_compact(const Json& value) { return write(value, -1); }


}  // namespace brackwen::cli
