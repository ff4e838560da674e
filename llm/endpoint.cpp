/*
 * Checks provider credentials and builds the URLs requests go to. A base URL is cut into authority
 * and path, each piece is matched against a narrow set of allowed characters, and the URL is put
 * together from the checked pieces before a parser confirms it. Key rules run before URL building,
 * and model rules run after both. Manual input is normalised first, then passes through the same
 * validation, as does the model list URL, so a rule changed in the shared validation affects them
 * all.
 */
#include "llm/endpoint.h"

#include <boost/url/parse.hpp>
#include <charconv>
#include <vector>

#include "build_config.h"
#include "llm/white_space.h"
#include "local-ipc/platform/ip_text.h"
#include "local-ipc/token.h"

namespace brackwen::llm {

namespace {

constexpr std::string_view kHttpsScheme = "https://";
constexpr std::size_t kMaxLabelBytes = 63;
constexpr unsigned kMaxPort = 65535;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Decimal 1..65535 written canonically (no sign, no leading zero).
bool is_canonical_port(std::string_view text) {
  // The length bound comes first, so the value cannot overflow. "0443" and "0" fail on the leading
  // zero, "65536" on the range, and "+443" because from_chars takes no plus sign.
  if (text.empty() || text.size() > 5 || text.front() == '0') return false;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= 1 &&
         value <= kMaxPort;
}

bool is_dotted_ipv4(std::string_view host) { return ipc::parse_ipv4_text(host).has_value(); }

bool is_host_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelBytes) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (const char c : label) {
    if (!is_ascii_alnum(c) && c != '-') return false;
  }
  return true;
}

bool is_host_name(std::string_view host) {
  std::size_t start = 0;
  // The index runs one past the last character so that the final label is checked too. "api.test."
  // therefore ends in an empty label and fails, as does an empty host.
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      if (!is_host_label(host.substr(start, i - start))) return false;
      start = i + 1;
    }
  }
  return true;
}

// "%" is not in the allowed set, so escapes such as "%2e" cannot hide a dot segment.
bool is_path_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  for (const char c : segment) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
  }
  return true;
}

struct Authority {
  std::string_view host;  // without brackets
  bool ipv6 = false;
};

std::optional<Authority> check_authority(std::string_view authority) {
  Authority result;
  std::string_view rest;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    result.host = authority.substr(1, close - 1);
    result.ipv6 = true;
    if (!ipc::parse_ipv6_text(result.host)) return std::nullopt;
    rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
  } else {
    const std::size_t colon = authority.find(':');
    result.host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    if (!is_dotted_ipv4(result.host) && !is_host_name(result.host)) return std::nullopt;
  }
  // A non-empty rest starts with ":" here. "api.test:" leaves an empty port, which is refused
  // rather than read as the default.
  if (!rest.empty() && !is_canonical_port(rest.substr(1))) return std::nullopt;
  return result;
}

// The trimmed key: the key without its trailing run of "=".
std::string_view trimmed_key(std::string_view key) {
  const std::size_t end = key.find_last_not_of('=');
  return end == std::string_view::npos ? std::string_view() : key.substr(0, end + 1);
}

bool is_key_byte(char c) {
  return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '_' || c == '~';
}

std::string_view strip_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

std::string_view test_path(ProviderFormat format, std::string_view base_url) {
  if (format == ProviderFormat::kOpenai) return "chat/completions";
  return strip_trailing_slashes(base_url).ends_with("/v1") ? "messages" : "v1/messages";
}

// The loopback fixture: "http://127.0.0.1:PORT/v1" with the fixed key.
std::optional<std::string> fixture_endpoint(const Credentials& credentials) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  constexpr std::string_view kSuffix = "/v1";
  const std::string_view base = credentials.base_url;
  if (credentials.format != ProviderFormat::kOpenai ||
      credentials.key != std::string_view(build::kProviderFixtureKey) ||
      !base.starts_with(kPrefix) || !base.ends_with(kSuffix) ||
      base.size() < kPrefix.size() + kSuffix.size()) {
    return std::nullopt;
  }
  const std::string_view port =
      base.substr(kPrefix.size(), base.size() - kPrefix.size() - kSuffix.size());
  if (!is_canonical_port(port)) return std::nullopt;
  return std::string(base) + "/chat/completions";
}

}  // namespace

std::optional<std::string> build_endpoint_url(std::string_view base_url,
                                              std::string_view endpoint_path) {
  if (base_url.size() > kMaxBaseUrlBytes) return std::nullopt;
  for (const char c : base_url) {
    // The cast matters where plain char is signed: a byte such as 0xC3 would be negative and pass
    // the comparison.
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  if (!base_url.starts_with(kHttpsScheme)) return std::nullopt;
  const std::string_view rest = base_url.substr(kHttpsScheme.size());
  // Without a slash the whole rest is the authority, so a query directly after the host fails the
  // host or port rules.
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  std::string_view base_path =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  if (base_path.starts_with('/')) return std::nullopt;
  if (base_path.ends_with('/')) base_path.remove_suffix(1);

  const auto checked = check_authority(authority);
  if (!checked) return std::nullopt;

  if (!base_path.empty()) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= base_path.size(); ++i) {
      if (i == base_path.size() || base_path[i] == '/') {
        if (!is_path_segment(base_path.substr(start, i - start))) return std::nullopt;
        start = i + 1;
      }
    }
    // The match must begin at a segment boundary. For "v1/messages" and "messages" the byte at 11
    // - 8 - 1 = 2 is "/", so the base is refused; "v1/xmessages" is accepted.
    if (base_path == endpoint_path ||
        (base_path.size() > endpoint_path.size() && base_path.ends_with(endpoint_path) &&
         base_path[base_path.size() - endpoint_path.size() - 1] == '/')) {
      return std::nullopt;
    }
  }

  std::string url(kHttpsScheme);
  url += authority;
  url += '/';
  if (!base_path.empty()) {
    url += base_path;
    url += '/';
  }
  url += endpoint_path;

  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::nullopt;
  // The parser must see the same host as the rules above. IPv6 is left out because the parser's
  // host keeps its brackets and the checked one does not.
  if (!checked->ipv6 && !ascii_iequals(parsed->encoded_host(), checked->host)) {
    return std::nullopt;
  }
  return url;
}

Result<std::string, Status> validate_provider_endpoint(const Credentials& credentials,
                                                       FixtureException fixture) {
  const std::string_view key = credentials.key;
  const std::string_view trimmed = trimmed_key(key);
  if (trimmed.empty() || key.size() > kMaxKeyBytes) return fail(Status::kInvalid);
  if (ipc::classify_token_kind(trimmed)) return fail(Status::kInvalid);
  // Only trailing "=" was trimmed, so "g==" passes while the inner "=" of "a=b" is refused here.
  for (const char c : trimmed) {
    if (!is_key_byte(c)) return fail(Status::kInvalid);
  }
  // The key must not be empty at this point, since an empty string is found in every URL; the
  // trimmed key check above sees to that.
  if (credentials.base_url.find(key) != std::string::npos) return fail(Status::kInvalid);
  auto url =
      build_endpoint_url(credentials.base_url, test_path(credentials.format, credentials.base_url));
  if (url) return std::move(*url);
  // The fixture is tried only after the strict builder refused the URL, and its key has already
  // passed the rules above.
  if (fixture == FixtureException::kAllowed) {
    if (auto endpoint = fixture_endpoint(credentials)) return std::move(*endpoint);
  }
  return fail(Status::kInvalid);
}

Result<ProviderConnection, Status> make_provider_connection(const Credentials& credentials,
                                                            const std::optional<std::string>& model,
                                                            FixtureException fixture) {
  auto endpoint = validate_provider_endpoint(credentials, fixture);
  if (!endpoint) return fail(endpoint.error());
  // Credentials are judged first, so a bad endpoint is reported even when the model is missing
  // too.
  if (!model) return fail(Status::kModelMissing);
  if (!is_valid_model_id(*model) || model->find(credentials.key) != std::string::npos ||
      has_credential_lookalike_segment(*model)) {
    return fail(Status::kInvalid);
  }
  ProviderConnection connection;
  connection.key = credentials.key;
  connection.endpoint = std::move(*endpoint);
  connection.model = *model;
  connection.format = credentials.format;
  return connection;
}

Result<Credentials, Status> normalize_manual_credentials(const ManualCredentials& manual,
                                                         const std::optional<Credentials>& saved) {
  Credentials result;
  result.format = manual.format;
  result.base_url = std::string(strip_trailing_slashes(trim_white_space(manual.base_url)));
  if (manual.key && !manual.key->empty()) {
    // A saved key stays tied to its format and base URL; otherwise editing the address would send
    // the old key to a different host.
    result.key = *manual.key;
  } else if (saved && saved->format == manual.format && saved->base_url == result.base_url) {
    result.key = saved->key;
  } else {
    return fail(Status::kMissing);
  }
  // A reused key is validated again along with the URL. The endpoint itself is dropped; only
  // success counts.
  auto endpoint = validate_provider_endpoint(result, FixtureException::kOff);
  if (!endpoint) return fail(endpoint.error());
  return result;
}

Result<std::string, Status> catalog_endpoint_url(const Credentials& credentials) {
  auto endpoint = validate_provider_endpoint(credentials, FixtureException::kOff);
  if (!endpoint) return fail(Status::kInvalid);
  const std::string_view path =
      credentials.format == ProviderFormat::kOpenai || credentials.base_url.ends_with("/v1")
          ? "models"
          : "v1/models";
  auto url = build_endpoint_url(credentials.base_url, path);
  if (!url) return fail(Status::kInvalid);
  return std::move(*url);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded, independent of locale; other bytes must match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool text_is_free_of_key(std::string_view text, std::string_view key) {
  // An empty key is found at offset 0, so the result is then false for every text.
  if (text.find(key) != std::string_view::npos) return false;
  for (const auto word : split_at_white_space(text)) {
    if (value_has_embedded_credentials(word)) return false;
  }
  return true;
}

}  // namespace brackwen::llm
