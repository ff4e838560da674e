// Turning a provider's base URL, key and protocol (plus a model) into a
// checked connection with its endpoint URL. The URL is built by our own
// strict rules; the URL parser only confirms the result.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "llm/provider.h"
#include "local-ipc/base/result.h"

namespace brackwen::llm {

// Longest provider key accepted, in bytes.
inline constexpr std::size_t kMaxKeyBytes = 4096;
// Longest base URL accepted, in bytes.
inline constexpr std::size_t kMaxBaseUrlBytes = 512;

// A connection that passed every check. Holds a key: never print it.
struct ProviderConnection {
  std::string key;
  std::string endpoint;  // the test endpoint URL
  std::string model;
  // The model configuration directory it was loaded from; set only by
  // load_effective_provider.
  std::optional<std::filesystem::path> location;
  ProviderFormat format = ProviderFormat::kOpenai;
};

// Whether the loopback fixture exception may apply. Every caller in the
// Daemon passes kOff.
enum class FixtureException { kOff, kAllowed };

// "https://" + authority + "/" + base path + "/" + `endpoint_path`, or none
// when the base URL breaks a rule (not https, user information, escapes,
// a bad host label or port, an odd path segment, or a path that already
// names the endpoint).
std::optional<std::string> build_endpoint_url(std::string_view base_url,
                                              std::string_view endpoint_path);

// The test endpoint URL of these credentials, or kInvalid.
Result<std::string, Status> validate_provider_endpoint(const Credentials& credentials,
                                                       FixtureException fixture);

// kModelMissing without a model; kInvalid for any broken rule.
Result<ProviderConnection, Status> make_provider_connection(const Credentials& credentials,
                                                            const std::optional<std::string>& model,
                                                            FixtureException fixture);

// A provider block as the user enters it: an absent or empty key asks to
// keep the saved one.
struct ManualCredentials {
  ProviderFormat format = ProviderFormat::kOpenai;
  std::string base_url;
  std::optional<std::string> key;
};

// Trims the base URL (white space, then every trailing "/"), reuses the
// saved key for the same format and base URL when none is given (else
// kMissing) and checks the endpoint (kInvalid).
Result<Credentials, Status> normalize_manual_credentials(const ManualCredentials& manual,
                                                         const std::optional<Credentials>& saved);

// The model list URL of these credentials, or kInvalid.
Result<std::string, Status> catalog_endpoint_url(const Credentials& credentials);

// Byte equality with ASCII letters compared without case, as host names and
// media types are.
bool ascii_iequals(std::string_view a, std::string_view b);

// False when `text` contains `key` or one of its words carries a credential
// (value_has_embedded_credentials).
bool text_is_free_of_key(std::string_view text, std::string_view key);

}  // namespace brackwen::llm
