/*
 * Settles the base URL, key, format and model in force and turns them into a connection.
 * load_effective_provider reads the saved settings, resolves the provider from them and builds the
 * connection, in that order, and the first failure's Status goes to the caller unchanged. The
 * resolver first picks one source, then checks its endpoint, then chooses a model, and last looks
 * for credentials in the base URL and the model.
 */
#include "llm/provider_config.h"

#include "build_config.h"
#include "llm/jcode_env.h"

namespace brackwen::llm {

std::optional<std::string> resolve_model_from_env(ProviderFormat format) {
  if (auto model = provider_env(kJcodeModelEnv)) return model;
  return provider_env(format == ProviderFormat::kAnthropic ? kAnthropicModelEnv : kOpenaiModelEnv);
}

Result<ResolvedProvider, Status> resolve_provider_from_env(
    const std::filesystem::path& config_dir, const std::optional<Settings>& settings) {
  ResolvedProvider provider;
  std::optional<std::string> file_model;
  // The first source found is final, even when its other values turn out unusable. OPENAI_TOKEN
  // without a base URL fails with kInvalid although ANTHROPIC_API_KEY may be set as well.
  if (settings && settings->manual) {
    provider.source = ProviderSource::kDesktop;
    provider.base_url = settings->manual->base_url;
    provider.key = settings->manual->key;
    provider.format = settings->manual->format;
  } else if (auto key = provider_env(kOpenaiApiKeyEnv)) {
    // Source and format keep their defaults, environment and OpenAI, in this branch and the next.
    provider.key = std::move(*key);
    const auto base = provider_env(kOpenaiBaseUrlEnv);
    provider.base_url = base ? *base : std::string(build::kOpenaiDefaultBase);
  } else if (auto token = provider_env(kOpenaiTokenEnv)) {
    provider.key = std::move(*token);
    const auto base = provider_env(kOpenaiBaseUrlEnv);
    if (!base) return fail(Status::kInvalid);
    provider.base_url = *base;
  } else if (auto anthropic = provider_env(kAnthropicApiKeyEnv)) {
    provider.key = std::move(*anthropic);
    provider.format = ProviderFormat::kAnthropic;
    const auto base = provider_env(kAnthropicBaseUrlEnv);
    provider.base_url = base ? *base : std::string(build::kAnthropicDefaultBase);
  } else {
    auto file = read_jcode_env_file(config_dir);
    if (!file) return fail(file.error());
    provider.source = ProviderSource::kFile;
    provider.base_url = std::move(file->base_url);
    provider.key = std::move(file->key);
    provider.format = file->format;
    file_model = std::move(file->model);
  }

  // Only the verdict is used here; the provider keeps its base URL as it was written.
  auto endpoint = validate_provider_endpoint(
      Credentials{provider.format, provider.base_url, provider.key}, FixtureException::kOff);
  if (!endpoint) return fail(endpoint.error());

  // A manual provider without a saved model ends with none, because the branches below consult the
  // environment only for the other two sources.
  if (settings && settings->model) {
    provider.model = settings->model;
  } else if (provider.source == ProviderSource::kEnvironment) {
    provider.model = resolve_model_from_env(provider.format);
  } else if (provider.source == ProviderSource::kFile) {
    // The file's own model comes first, then the environment, and the fixed fallback only for the
    // OpenAI format. An Anthropic file with no model anywhere stays without one.
    provider.model = file_model ? file_model : resolve_model_from_env(provider.format);
    if (!provider.model && provider.format == ProviderFormat::kOpenai) {
      provider.model = kFileOpenaiFallbackModel;
    }
  }

  // This compares against all three key variables, not just the one in use, so another provider's
  // key in the URL is refused too.
  if (value_has_embedded_credentials(provider.base_url)) return fail(Status::kInvalid);
  // The model is also searched for provider.key itself, since a key from the file or the manual
  // block need not be in any environment variable.
  if (provider.model &&
      (!is_valid_model_id(*provider.model) || value_has_embedded_credentials(*provider.model) ||
       provider.model->find(provider.key) != std::string::npos)) {
    return fail(Status::kInvalid);
  }
  return provider;
}

Result<ProviderConnection, Status> connection_of(const std::filesystem::path& config_dir,
                                                 const ResolvedProvider& provider) {
  auto connection =
      make_provider_connection(Credentials{provider.format, provider.base_url, provider.key},
                               provider.model, FixtureException::kOff);
  if (!connection) return fail(connection.error());
  connection->location = config_dir;
  return std::move(*connection);
}

Result<ProviderConnection, Status> load_effective_provider(
    const std::filesystem::path& config_dir) {
  auto settings = read_llm_settings_file(config_dir);
  // A settings file that cannot be read properly stops here. Only a successful read that found
  // nothing lets the resolver go on to the environment.
  if (!settings) return fail(settings.error());
  auto provider = resolve_provider_from_env(config_dir, *settings);
  if (!provider) return fail(provider.error());
  return connection_of(config_dir, *provider);
}

}  // namespace brackwen::llm
