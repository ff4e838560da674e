#include "runtime/daemon/value_control_bytes.h"

#include <algorithm>
#include <array>
#include <string_view>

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

}  // namespace

HiddenControlBytes hide_value_control_bytes(std::span<char> head) {
  HiddenControlBytes hidden;
  const std::string_view text(head.data(), head.size());
  // The request line is left alone: the parser's refusal of it stands.
  std::size_t line = text.find("\r\n");
  if (line == std::string_view::npos) return hidden;
  line += 2;
  std::pair<char, bool> stand_in{0, false};
  while (line < text.size()) {
    std::size_t end = text.find("\r\n", line);
    if (end == std::string_view::npos) end = text.size();
    if (end == line) break;  // the empty line that ends the head
    std::size_t value = line;
    if (text[line] != ' ' && text[line] != '\t') {
      const std::size_t colon = text.substr(line, end - line).find(':');
      value = colon == std::string_view::npos ? end : line + colon + 1;
    }
    for (std::size_t i = value; i < end; ++i) {
      if (!is_hidden_control(static_cast<unsigned char>(head[i]))) continue;
      if (!stand_in.first) stand_in = pick_stand_in(head);
      hidden.originals.push_back(head[i]);
      head[i] = stand_in.first;
    }
    line = end + 2;
  }
  hidden.stand_in = stand_in.first;
  hidden.restorable = stand_in.second;
  return hidden;
}

void restore_value_control_bytes(const HiddenControlBytes& hidden,
                                 std::vector<std::pair<std::string, std::string>>& headers) {
  if (hidden.originals.empty() || !hidden.restorable) return;
  std::size_t found = 0;
  for (const auto& [name, value] : headers) {
    found += static_cast<std::size_t>(std::count(value.begin(), value.end(), hidden.stand_in));
  }
  if (found != hidden.originals.size()) return;
  std::size_t next = 0;
  for (auto& [name, value] : headers) {
    for (char& c : value) {
      if (c == hidden.stand_in) c = hidden.originals[next++];
    }
  }
}

}  // namespace brackwen::daemon
