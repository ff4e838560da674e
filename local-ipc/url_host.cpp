/*
 * Turns the host text of a URL into a typed host with one canonical spelling. Bracketed input goes
 * straight to the IPv6 reader. Other input is percent-decoded, checked as UTF-8, converted to an
 * ASCII domain label by label and screened for forbidden bytes; only then is it tested for being
 * an IPv4 address. That order matters, because decoding and conversion can produce the very dots,
 * digits and delimiters that the later steps look for. A failure at any step yields no host.
 */
#include "local-ipc/url_host.h"

#include <idn2.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "local-ipc/utf8.h"

namespace brackwen::ipc {
namespace {

// Strings returned by libidn2 must be released with idn2_free; this lets a unique_ptr do it.
struct Idn2Free {
  void operator()(void* p) const { idn2_free(p); }
};

// Large enough to tell every value that matters (up to 2^32) from every
// value that does not, while the digits of arbitrarily long input are added.
constexpr uint64_t kNumberCap = uint64_t{1} << 40;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is no hex digit, so callers use it both as a test and as a
// conversion.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The result has at least one part, even for empty input, so callers may use back() unchecked. The
// parts are views into `s` and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t end = s.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

// The URL Standard's percent-decode: a "%" without two hex digits stays.
std::string percent_decode_lenient(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The size test comes first so that both digits exist before they are read. Decoded bytes are
    // not scanned again: "%2541" becomes "%41", not "A".
    if (s[i] == '%' && s.size() - i >= 3 && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Forbidden domain code points that can occur in an ASCII domain.
bool is_forbidden_domain_byte(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

std::optional<std::string> idn2_lookup(const std::string& label) {
  uint8_t* raw = nullptr;
  const int rc =
      idn2_lookup_u8(reinterpret_cast<const uint8_t*>(label.c_str()), &raw, IDN2_NONTRANSITIONAL);
  // Takes ownership before the checks, so the buffer is freed on every return path.
  std::unique_ptr<uint8_t, Idn2Free> owned(raw);
  if (rc != IDN2_OK || raw == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(raw));
}

// An ASCII label that claims to be punycode must decode to a non-ASCII label
// that IDNA processing leaves unchanged, as UTS #46 requires.
bool is_valid_alabel(const std::string& label) {
  char* raw = nullptr;
  const int rc = idn2_to_unicode_8z8z(label.c_str(), &raw, 0);
  std::unique_ptr<char, Idn2Free> owned(raw);
  if (rc != IDN2_OK || raw == nullptr) return false;
  const std::string unicode(raw);
  if (is_ascii(unicode)) return false;
  // Converting the decoded label back must give the same bytes, so an xn-- label that is not the
  // canonical encoding of its text is refused.
  const auto again = idn2_lookup(unicode);
  return again && *again == label;
}

// Besides ".", the ideographic, fullwidth and halfwidth ideographic full stops divide labels;
// domain_to_ascii writes each of them as ".".
bool is_label_separator(char32_t c) {
  return c == U'.' || c == U'\u3002' || c == U'\uFF0E' || c == U'\uFF61';
}

// The URL Standard's "domain to ASCII" with beStrict false. ASCII labels are
// only lower-cased (libidn2 would refuse valid ones such as "r3---sn-abc");
// each label holding non-ASCII goes through libidn2 alone.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  const auto code_points = decode_utf8(domain);
  if (!code_points) return std::nullopt;
  std::string result;
  std::string label;
  // Converts the collected label, appends it to `result` and empties it for the next one. An empty
  // label counts as ASCII and passes, so "a..b" and a trailing dot survive. Lower-casing comes
  // before the xn-- test so that "XN--" is checked too.
  const auto finish_label = [&]() -> bool {
    if (is_ascii(label)) {
      std::transform(label.begin(), label.end(), label.begin(), ascii_lower);
      if (label.starts_with("xn--") && !is_valid_alabel(label)) return false;
      result += label;
    } else {
      const auto converted = idn2_lookup(label);
      if (!converted) return false;
      result += *converted;
    }
    label.clear();
    return true;
  };
  for (const char32_t c : *code_points) {
    if (is_label_separator(c)) {
      if (!finish_label()) return std::nullopt;
      result.push_back('.');
    } else {
      append_utf8(label, c);
    }
  }
  // The last label has no separator after it to trigger its conversion.
  if (!finish_label()) return std::nullopt;
  if (result.empty()) return std::nullopt;
  return result;
}

// Reads decimal, octal (leading "0") or hexadecimal (leading "0x"): "10" is 10, "010" is 8 and
// "0x10" is 16. A bare "0x" has no digits left and gives 0, while "08" fails because 8 is no octal
// digit.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t value = 0;
  for (const char c : s) {
    const int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    // Once the cap is reached the value stays there. The cap times 16 still fits in 64 bits, so
    // the product cannot wrap round to a small, valid-looking number.
    value =
        std::min(kNumberCap, value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit));
  }
  return value;
}

// Decides whether a domain has to be an IPv4 address, looking at the last label and ignoring one
// trailing dot.
bool ends_in_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (const std::string_view part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const size_t count = numbers.size();
  // With `count` numbers the last has 5 - count bytes: below 2^32 when alone, below 256 as the
  // fourth. `count` is at least 1, because split gives at least one part and a sole empty one is
  // not popped.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(address);
}

std::string serialize_ipv4(uint32_t address) {
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
         std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

// Fills the pieces from the left and notes in `compress` the index just after "::". If there was
// one, the pieces written from there on are moved to the right end afterwards. Without it exactly
// eight pieces are required.
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<uint16_t, 8> address{};
  size_t piece_index = 0;
  std::optional<size_t> compress;
  size_t pointer = 0;
  const auto at = [&](size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(pointer) != -1) {
    if (piece_index == 8) return std::nullopt;
    // A colon at the start of a piece is the second one of "::", since the first was consumed
    // after the previous piece. Only one "::" may occur.
    if (at(pointer) == ':') {
      if (compress) return std::nullopt;
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    while (length < 4 && at(pointer) != -1 && hex_value(static_cast<char>(at(pointer))) >= 0) {
      value = value * 0x10 + static_cast<uint32_t>(hex_value(static_cast<char>(at(pointer))));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return std::nullopt;
      // The digits were read as hexadecimal, so go back and read them again as decimal. The IPv4
      // tail takes two pieces, hence the limit on piece_index.
      pointer -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(pointer) != -1) {
        std::optional<uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (at(pointer) == -1 || !is_ascii_digit(static_cast<char>(at(pointer)))) {
          return std::nullopt;
        }
        while (at(pointer) != -1 && is_ascii_digit(static_cast<char>(at(pointer)))) {
          const auto number = static_cast<uint32_t>(at(pointer) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        // Two decimal parts share one piece: 1 and 2 give 0x0102. The index moves on after the
        // second and the fourth part.
        address[piece_index] = static_cast<uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(pointer) == ':') {
      ++pointer;
      // A single colon may not end the address; in "1::" the next character is the second colon,
      // so that passes.
      if (at(pointer) == -1) return std::nullopt;
    } else if (at(pointer) != -1) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // For "1::2" the pieces are 1, 0, 2 with compress 2 and piece_index 3, so one swap exchanges
    // piece 2 with piece 7 and leaves zeros between.
    size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<size_t> compress;
  // Starting at 1 keeps a single zero piece from being shortened, and the strict comparison below
  // keeps the first of equal runs: 1:0:0:2:0:0:3:4 becomes "1::2:0:0:3:4".
  size_t best_length = 1;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > best_length) {
      best_length = end - i;
      compress = i;
    }
    i = end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // After an earlier piece its ":" is already written, so one more completes the "::".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    uint16_t value = address[i];
    // Runs at least once, so a zero piece outside the shortened run is written as "0".
    do {
      piece.insert(piece.begin(), kHex[value & 0xF]);
      value = static_cast<uint16_t>(value >> 4);
    } while (value != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

}  // namespace

// Relies on the form parse_url_host produces: "LOCALHOST" is already lower-case and "127.1" is
// already an IPv4 value.
bool UrlHost::is_loopback() const {
  switch (kind) {
    case Kind::kDomain:
      return serialized == "localhost";
    case Kind::kIpv4:
      return (ipv4 >> 24) == 127;
    case Kind::kIpv6:
      return ipv6 == std::array<uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
  }
  return false;
}

std::optional<UrlHost> parse_url_host(std::string_view input) {
  UrlHost host;
  if (input.starts_with('[')) {
    if (input.size() < 2 || !input.ends_with(']')) return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    host.kind = UrlHost::Kind::kIpv6;
    host.ipv6 = *address;
    host.serialized = serialize_ipv6(*address);
    return host;
  }
  // Bytes that are not UTF-8 decode to U+FFFD, which IDNA processing refuses.
  const std::string domain = percent_decode_lenient(input);
  if (!is_valid_utf8(domain)) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  // Checked on the converted text, so "a%2Fb", which decodes to "a/b", is refused.
  if (std::any_of(ascii->begin(), ascii->end(),
                  [](char c) { return is_forbidden_domain_byte(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  // A domain ending in a number never falls back to a name: "example.1" fails as IPv4 and yields
  // no host.
  if (ends_in_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    host.kind = UrlHost::Kind::kIpv4;
    host.ipv4 = *address;
    host.serialized = serialize_ipv4(*address);
    return host;
  }
  host.kind = UrlHost::Kind::kDomain;
  host.serialized = std::move(*ascii);
  return host;
}

}  // namespace brackwen::ipc
