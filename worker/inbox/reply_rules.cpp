/*
 * Reads single facts from a reply's headers without changing them. reply_is_json takes its value
 * through single_header_text, so a missing, repeated or non-ASCII content type is refused before
 * content_type_is_json compares the media type. declared_body_length walks the headers itself,
 * since it must tell an absent length from an unreadable one.
 */
#include "worker/inbox/reply_rules.h"

#include <charconv>

namespace brackwen::worker::inbox {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<std::string> single_header_text(const net::HttpHeaders& headers,
                                              std::string_view name) {
  const std::string* found = nullptr;
  for (const auto& [key, value] : headers) {
    if (key != name) continue;
    if (found) return std::nullopt;
    found = &value;
  }
  if (!found) return std::nullopt;
  for (const char c : *found) {
    const auto byte = static_cast<unsigned char>(c);
    // The unsigned byte matters: where char is signed, bytes from 0x80 up would be negative.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  return *found;
}

bool content_type_is_json(std::string_view text) {
  constexpr std::string_view kJson = "application/json";
  if (text.size() != kJson.size()) return false;
  for (std::size_t i = 0; i < kJson.size(); ++i) {
    if (ascii_lower(text[i]) != kJson[i]) return false;
  }
  return true;
}

bool reply_is_json(const net::HttpHeaders& headers) {
  const auto value = single_header_text(headers, "content-type");
  if (!value) return false;
  std::string_view media(*value);
  // Without a semicolon, find gives npos and substr keeps the whole value.
  media = media.substr(0, media.find(';'));
  while (!media.empty() && is_blank(media.front())) media.remove_prefix(1);
  while (!media.empty() && is_blank(media.back())) media.remove_suffix(1);
  return content_type_is_json(media);
}

std::optional<std::uint64_t> declared_body_length(const net::HttpHeaders& headers) {
  for (const auto& [key, value] : headers) {
    if (key != "content-length") continue;
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    // Parsing stops at the first non-digit, so "12a" leaves end short of the value's end; an empty
    // or overflowing number sets error.
    if (error != std::errc() || end != value.data() + value.size()) return UINT64_MAX;
    return length;
  }
  return std::nullopt;
}

}  // namespace brackwen::worker::inbox
