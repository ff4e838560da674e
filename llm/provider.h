// The vocabulary every part of the model-provider code shares: the provider
// protocol, where a provider came from, the status words with which every
// operation reports its outcome, the credentials record, the model id rule
// and the test that keeps credentials out of URLs, model ids and shown texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackwen::llm {

enum class ProviderFormat : std::uint8_t { kOpenai = 0, kAnthropic = 1 };
enum class ProviderSource : std::uint8_t { kEnvironment = 0, kFile = 1, kDesktop = 2 };
enum class Status : std::uint8_t {
  kMissing = 0,
  kModelMissing = 1,
  kInvalid = 2,
  kUnverified = 3,
  kConnected = 4,
  kRejected = 5,
  kUnavailable = 6,
};

// "openai", "anthropic".
std::string_view format_name(ProviderFormat format);
// "Openai", "Anthropic": the display names that enter the health fingerprint.
std::string_view format_display_name(ProviderFormat format);
// "environment", "file", "desktop".
std::string_view source_name(ProviderSource source);
// "missing", "model_missing", ... as stored and answered.
std::string_view status_name(Status status);

// Exact, case-sensitive matches of the words above.
std::optional<ProviderFormat> format_from_name(std::string_view name);
std::optional<Status> status_from_name(std::string_view name);

// Holds a provider key: never print it.
struct Credentials {
  ProviderFormat format = ProviderFormat::kOpenai;
  std::string base_url;
  std::string key;

  bool operator==(const Credentials&) const = default;
};

inline constexpr std::size_t kMaxModelIdBytes = 192;

// 1 to 192 bytes; the first an ASCII letter or digit, the others ASCII
// letters, digits or one of "-", ".", "/", ":", "_".
bool is_valid_model_id(std::string_view id);

// True when a ":"- or "/"-separated segment looks like a credential of the
// system (one of its token prefixes, 5 bytes or more) or a provider secret
// key ("sk-", 20 bytes or more).
bool has_credential_lookalike_segment(std::string_view value);

// True when a ":"- or "/"-separated segment looks like a credential of the
// system (one of its token prefixes, 5 bytes or more) or a provider secret
// key ("sk-", 20 bytes or more), or when the value contains the value of a
// provider-key environment variable.
bool value_has_embedded_credentials(std::string_view value);

// The provider-key variables of the environment, in their order of
// precedence, and the others that name a provider.
inline constexpr char kOpenaiApiKeyEnv[] = "OPENAI_API_KEY";
inline constexpr char kOpenaiTokenEnv[] = "OPENAI_TOKEN";
inline constexpr char kOpenaiBaseUrlEnv[] = "OPENAI_BASE_URL";
inline constexpr char kOpenaiModelEnv[] = "OPENAI_MODEL";
inline constexpr char kAnthropicApiKeyEnv[] = "ANTHROPIC_API_KEY";
inline constexpr char kAnthropicBaseUrlEnv[] = "ANTHROPIC_BASE_URL";
inline constexpr char kAnthropicModelEnv[] = "ANTHROPIC_MODEL";
inline constexpr char kJcodeModelEnv[] = "JCODE_MODEL";

// The value of an environment variable when it is set, not empty and valid
// UTF-8; none otherwise.
std::optional<std::string> provider_env(const char* name);

}  // namespace brackwen::llm
