/*
 * Maps the provider enums to their words and back, applies the model id rule, and searches text
 * for credentials. The searches work on two levels: a scan of the segments between ":" and "/" for
 * known prefixes, then a plain search for the provider keys now in the environment. Nothing is
 * kept between calls, so a changed variable counts from the next call on.
 */
#include "llm/provider.h"

#include <array>
#include <cstdlib>

#include "build_config.h"
#include "local-ipc/base/enum_names.h"
#include "local-ipc/utf8.h"

namespace brackwen::llm {

namespace {

constexpr std::string_view kSecretKeyPrefix = build::kProviderSecretKeyPrefix;
constexpr std::size_t kTokenLookalikeMin = 5;
constexpr std::size_t kSecretLookalikeMin = 20;

// Indexed by the numeric value of Status, so the order must follow the enum: kConnected is 4 and
// finds "connected". Both status_name and status_from_name read this table.
constexpr std::array<std::string_view, 7> kStatusNames = {
    "missing", "model_missing", "invalid", "unverified", "connected", "rejected", "unavailable"};

// Compares ranges directly because std::isalnum depends on the locale and is undefined for
// negative char values.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The minimum lengths let short words pass: a segment that starts with kSecretKeyPrefix is no
// match at 19 bytes but is one at 20.
bool is_credential_lookalike(std::string_view segment) {
  if (segment.size() >= kTokenLookalikeMin && (segment.starts_with(build::kHumanTokenPrefix) ||
                                               segment.starts_with(build::kAgentTokenPrefix))) {
    return true;
  }
  return segment.size() >= kSecretLookalikeMin && segment.starts_with(kSecretKeyPrefix);
}

}  // namespace

std::string_view format_name(ProviderFormat format) {
  return format == ProviderFormat::kAnthropic ? "anthropic" : "openai";
}

std::string_view format_display_name(ProviderFormat format) {
  return format == ProviderFormat::kAnthropic ? "Anthropic" : "Openai";
}

std::string_view source_name(ProviderSource source) {
  switch (source) {
    case ProviderSource::kFile:
      return "file";
    case ProviderSource::kDesktop:
      return "desktop";
    case ProviderSource::kEnvironment:
      break;
  }
  return "environment";
}

std::string_view status_name(Status status) {
  // at() throws for a number outside the table, such as a cast 7, where plain indexing would read
  // past its end.
  return kStatusNames.at(static_cast<std::size_t>(status));
}

std::optional<ProviderFormat> format_from_name(std::string_view name) {
  if (name == "openai") return ProviderFormat::kOpenai;
  if (name == "anthropic") return ProviderFormat::kAnthropic;
  return std::nullopt;
}

std::optional<Status> status_from_name(std::string_view name) {
  return ipc::enum_of_name<Status>(kStatusNames, name);
}

bool is_valid_model_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxModelIdBytes || !is_ascii_alnum(id.front())) return false;
  for (const char c : id) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '/' && c != ':' && c != '_') {
      return false;
    }
  }
  return true;
}

std::optional<std::string> provider_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !ipc::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool has_credential_lookalike_segment(std::string_view value) {
  std::size_t start = 0;
  // Goes one step past the last byte, since no separator ends the final segment. For "a/bc" the
  // segments tested are "a" at i = 1 and "bc" at i = 4. The size test must come first, or value[i]
  // would read out of range.
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i == value.size() || value[i] == ':' || value[i] == '/') {
      if (is_credential_lookalike(value.substr(start, i - start))) return true;
      start = i + 1;
    }
  }
  return false;
}

bool value_has_embedded_credentials(std::string_view value) {
  if (has_credential_lookalike_segment(value)) return true;
  for (const char* name : {kOpenaiApiKeyEnv, kOpenaiTokenEnv, kAnthropicApiKeyEnv}) {
    const auto key = provider_env(name);
    // provider_env gives none for an empty variable; an empty key would be found in every text.
    if (key && value.find(*key) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace brackwen::llm
