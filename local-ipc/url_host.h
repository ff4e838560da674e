// The host of an "http" or "https" URL, read and serialised the way the WHATWG
// URL Standard's host parser does it for special schemes. Boost.URL follows
// RFC 3986 instead, which leaves hosts such as "127.1", "0x7f.0.0.1" or
// "B%C3%BCcher" unprocessed, so canonical origins are built on this reader.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackwen::ipc {

struct UrlHost {
  enum class Kind { kDomain, kIpv4, kIpv6 };

  Kind kind = Kind::kDomain;
  // Lower-case ASCII domain (IDNA-mapped), dotted-decimal IPv4, or "[...]"
  // IPv6 in its compressed form.
  std::string serialized;
  uint32_t ipv4 = 0;
  std::array<uint16_t, 8> ipv6{};

  // "localhost", 127.0.0.0/8 or ::1.
  bool is_loopback() const;
};

// Parses the host part of an authority (no user information, no port). None
// when the URL Standard's parser would fail on it, or when libidn2 refuses a
// label that holds non-ASCII characters.
std::optional<UrlHost> parse_url_host(std::string_view input);

}  // namespace brackwen::ipc
