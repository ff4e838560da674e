// The answers of the local model routes: the model settings (`ModelStatus`)
// and the provider's model list (`ModelCatalogReply`). They never carry a
// provider key, a part of one, or whether one is set: the records below have
// no place for it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::records {

enum class ProviderSource { kEnvironment, kFile, kDesktop };
enum class ProviderFormat { kOpenai, kAnthropic };
enum class ModelHealth {
  kMissing,
  kModelMissing,
  kInvalid,
  kUnverified,
  kConnected,
  kRejected,
  kUnavailable,
};

// "environment", "file", "desktop".
std::string_view provider_source_name(ProviderSource source);
// "openai", "anthropic".
std::string_view provider_format_name(ProviderFormat format);
// "missing", "model_missing", "invalid", "unverified", "connected",
// "rejected", "unavailable".
std::string_view model_health_name(ModelHealth health);

struct ProviderInfo {
  ProviderSource source = ProviderSource::kEnvironment;
  ProviderFormat format = ProviderFormat::kOpenai;
  std::string base_url;
  std::optional<std::string> model;

  bool operator==(const ProviderInfo&) const = default;
};

struct ModelStatus {
  std::filesystem::path env_file;  // the provider environment file
  std::optional<std::string> default_model;
  std::optional<ProviderInfo> manual;    // the manually set provider settings
  std::optional<ProviderInfo> provider;  // the provider in effect
  ModelHealth status = ModelHealth::kMissing;

  bool operator==(const ModelStatus&) const = default;
};

struct ModelChoice {
  std::string id;
  std::string name;

  bool operator==(const ModelChoice&) const = default;
};

struct ModelCatalogReply {
  std::vector<ModelChoice> models;

  bool operator==(const ModelCatalogReply&) const = default;
};

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kPlainTextContentType = "text/plain; charset=utf-8";
inline constexpr std::string_view kInvalidPathBody = "path contains invalid UTF-8 characters";

// An answer before it meets the HTTP server; the route handler may change
// the status and add headers.
struct ModelReply {
  int status = 200;
  std::string content_type;
  std::string body;

  bool operator==(const ModelReply&) const = default;
};

// 200 with the compact JSON body; when a text cannot be written as JSON (a
// path that is not valid Unicode), 500 with `kInvalidPathBody` as plain text
// and nothing of the JSON.
ModelReply write_model_settings_reply(const ModelStatus& status);
ModelReply write_model_catalog_reply(const ModelCatalogReply& catalog);

}  // namespace brackwen::records
