#include "runtime/daemon/value_control_bytes.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "local-ipc/net/http_message.h"

namespace brackwen::daemon {

namespace {

bool is_hidden_control(unsigned char c) {
  return (c >= 0x01 && c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F;
}

// A byte above 0x7E that the head does not hold, else the last of them.
std::pair<char, bool> pick_stand_in(std::span<const char> head) {
  std::array<bool, 128> seen{};
  for (char c : head) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) seen[b - 0x80] = true;
  }
  const auto free = std::find(seen.rbegin(), seen.rend(), false);
  if (free == seen.rend()) return {static_cast<char>(0xFF), false};
  return {static_cast<char>(0xFF - (free - seen.rbegin())), true};
}

// Calls `visit(name, value_begin, end)` for each line of the head after the
// request line, up to the empty line; a continuation line has no name.
template <class Visit>
void for_each_header_line(std::string_view text, Visit visit) {
  // The request line is left alone: the parser's refusal of it stands.
  std::size_t line = text.find("\r\n");
  if (line == std::string_view::npos) return;
  line += 2;
  while (line < text.size()) {
    std::size_t end = text.find("\r\n", line);
    if (end == std::string_view::npos) end = text.size();
    if (end == line) break;  // the empty line that ends the head
    if (text[line] == ' ' || text[line] == '\t') {
      visit(std::nullopt, line, end);
    } else {
      const std::string_view content = text.substr(line, end - line);
      const std::size_t colon = content.find(':');
      if (colon == std::string_view::npos) {
        visit(std::optional(content), end, end);
      } else {
        visit(std::optional(content.substr(0, colon)), line + colon + 1, end);
      }
    }
    line = end + 2;
  }
}

}  // namespace

HiddenControlBytes hide_value_control_bytes(std::span<char> head) {
  HiddenControlBytes hidden;
  const std::string_view text(head.data(), head.size());
  bool any = false;
  for_each_header_line(text,
                       [&](std::optional<std::string_view>, std::size_t value, std::size_t end) {
                         for (std::size_t i = value; i < end && !any; ++i) {
                           any = is_hidden_control(static_cast<unsigned char>(head[i]));
                         }
                       });
  if (!any) return hidden;

  // Not a structured binding: clang 14 cannot capture one in a lambda.
  const std::pair<char, bool> picked = pick_stand_in(head);
  const char stand_in = picked.first;
  for_each_header_line(
      text, [&](std::optional<std::string_view> name, std::size_t value, std::size_t end) {
        // A continuation line before any header line belongs to none; the
        // parser refuses the head.
        if (name || hidden.lines.empty()) {
          hidden.lines.push_back({net::lower(name.value_or(std::string_view())), {}});
        }
        std::string& originals = hidden.lines.back().originals;
        for (std::size_t i = value; i < end; ++i) {
          if (!is_hidden_control(static_cast<unsigned char>(head[i]))) continue;
          originals.push_back(head[i]);
          head[i] = stand_in;
        }
      });
  hidden.stand_in = stand_in;
  hidden.restorable = picked.second;
  return hidden;
}

void restore_value_control_bytes(const HiddenControlBytes& hidden,
                                 std::vector<std::pair<std::string, std::string>>& headers) {
  if (hidden.lines.empty() || !hidden.restorable) return;
  // The line of the head each value was parsed from; every value must have
  // one, with as many hidden bytes as the value holds stand-ins.
  std::vector<const HiddenControlBytes::Line*> sources;
  sources.reserve(headers.size());
  std::vector<bool> taken(hidden.lines.size(), false);
  for (const auto& [name, value] : headers) {
    const HiddenControlBytes::Line* source = nullptr;
    for (std::size_t i = 0; i < hidden.lines.size(); ++i) {
      if (taken[i] || hidden.lines[i].name != name) continue;
      taken[i] = true;
      source = &hidden.lines[i];
      break;
    }
    if (source == nullptr ||
        static_cast<std::size_t>(std::count(value.begin(), value.end(), hidden.stand_in)) !=
            source->originals.size()) {
      return;
    }
    sources.push_back(source);
  }
  for (std::size_t i = 0; i < headers.size(); ++i) {
    std::size_t next = 0;
    for (char& c : headers[i].second) {
      if (c == hidden.stand_in) c = sources[i]->originals[next++];
    }
  }
}

}  // namespace brackwen::daemon
