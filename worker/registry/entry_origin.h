// API origins as the worker's state files and command lines hold them: the
// parse and canonical form that entries are matched by, and the one test of
// an origin handed to the worker.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brackwen::worker {

struct OriginParts {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // as written; an IPv6 host keeps its brackets
  std::string port;    // as written, possibly empty
};

// The entry parse: printable within 512 bytes, no "#" or "?", one trailing
// "/" ignored, "http" or "https" in any case, nothing after the authority,
// accepted by the library's origin check; plain http only to "localhost" or
// a loopback IP literal.
std::optional<OriginParts> parse_api_origin(std::string_view text);

// Scheme, "://", the lower-cased host and ":" with the port unless it is
// empty or the scheme's default.
std::optional<std::string> canonical_api_origin(std::string_view text);

// What an entry's `apiOrigin` must keep: it parses, spells the scheme in
// lower case, and has no trailing "/".
bool is_stored_api_origin(std::string_view text);

// An IP literal (IPv6 without brackets) in 127.0.0.0/8, ::1, or IPv4-mapped
// in 127.0.0.0/8.
bool is_loopback_ip(std::string_view host);

// Plain http to a dotted IPv4 host in 127.0.0.0/8 with an explicit port,
// already in canonical form.
bool is_loopback_http_origin(std::string_view text);

// The test of every origin that reaches the worker: a loopback http origin,
// or an https origin in canonical form with nothing after the authority.
bool validate_worker_api_origin(std::string_view text);

}  // namespace brackwen::worker
