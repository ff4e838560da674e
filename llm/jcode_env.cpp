/*
 * Turns the text of a small NAME=value file into one provider description. The text passes through
 * two stages: parse_pairs applies the line grammar and collects the values in a map, then
 * parse_jcode_env decides from the names present which provider is meant. One bad line refuses the
 * whole file, so no partly read configuration gets through. The lookups hand out pointers into the
 * map, which has to outlive them.
 */
#include "llm/jcode_env.h"

#include <array>
#include <map>

#include "build_config.h"
#include "llm/config_dir.h"
#include "llm/white_space.h"
#include "local-ipc/platform/private_dir.h"
#include "local-ipc/utf8.h"

namespace brackwen::llm {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kExport = "export ";

// A closed list: a line that sets another name makes the whole file invalid.
constexpr std::array<std::string_view, 8> kNames = {
    kOpenaiApiKeyEnv,    kOpenaiTokenEnv,      kOpenaiBaseUrlEnv,  kOpenaiModelEnv,
    kAnthropicApiKeyEnv, kAnthropicBaseUrlEnv, kAnthropicModelEnv, kJcodeModelEnv};

bool is_listed_name(std::string_view name) {
  for (const auto listed : kNames) {
    if (listed == name) return true;
  }
  return false;
}

using Pairs = std::map<std::string, std::string, std::less<>>;

Result<Pairs, Status> parse_pairs(std::string_view text) {
  // Checked over the whole text first, so a bad byte refuses the file even inside a comment line.
  if (!ipc::is_valid_utf8(text)) return fail(Status::kInvalid);
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  Pairs pairs;
  while (!text.empty()) {
    // On a last line without '\n', `end` is npos: substr then takes the rest, and the next
    // statement empties `text`, which ends the loop.
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    // Matches "export" with exactly one space after it. With a tab, the word stays part of the
    // name, which is then not a listed one.
    if (line.starts_with(kExport)) line.remove_prefix(kExport.size());
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return fail(Status::kInvalid);
    const std::string_view name = trim_white_space(line.substr(0, equals));
    std::string_view value = trim_white_space(line.substr(equals + 1));
    // The quotes must be a matching pair. The size test catches a lone quote, which is its own
    // first and last character and would make size() - 2 wrap around. For "k 2" in quotes, 5
    // characters, substr(1, 3) gives k 2; the inside is neither trimmed nor unescaped.
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
      if (value.size() < 2 || value.back() != value.front()) return fail(Status::kInvalid);
      value = value.substr(1, value.size() - 2);
    }
    if (!is_listed_name(name)) return fail(Status::kInvalid);
    // emplace does not overwrite, so a repeated name is refused even when both values are equal.
    if (!pairs.emplace(std::string(name), std::string(value)).second) {
      return fail(Status::kInvalid);
    }
  }
  return pairs;
}

// Null means that the name is absent; a name with an empty value gives a pointer to an empty
// string.
const std::string* find(const Pairs& pairs, std::string_view name) {
  const auto it = pairs.find(name);
  return it == pairs.end() ? nullptr : &it->second;
}

}  // namespace

Result<EnvFileProvider, Status> parse_jcode_env(std::string_view text) {
  auto parsed = parse_pairs(text);
  if (!parsed) return fail(parsed.error());
  const Pairs& pairs = *parsed;
  const std::string* api_key = find(pairs, kOpenaiApiKeyEnv);
  const std::string* token = find(pairs, kOpenaiTokenEnv);
  const std::string* anthropic_key = find(pairs, kAnthropicApiKeyEnv);
  const std::string* openai_key = api_key != nullptr ? api_key : token;
  // Presence counts here, not content: two key names conflict even if one of the values is empty.
  if (api_key != nullptr && token != nullptr) return fail(Status::kInvalid);
  if (openai_key != nullptr && anthropic_key != nullptr) return fail(Status::kInvalid);

  EnvFileProvider provider;
  const char* model_name = nullptr;
  if (anthropic_key != nullptr) {
    provider.format = ProviderFormat::kAnthropic;
    provider.key = *anthropic_key;
    const std::string* base = find(pairs, kAnthropicBaseUrlEnv);
    provider.base_url = base != nullptr ? *base : std::string(build::kAnthropicDefaultBase);
    model_name = kAnthropicModelEnv;
  } else if (openai_key != nullptr) {
    provider.format = ProviderFormat::kOpenai;
    provider.key = *openai_key;
    const std::string* base = find(pairs, kOpenaiBaseUrlEnv);
    // Unlike the other format, this one has no default base to fall back on.
    if (base == nullptr) return fail(Status::kInvalid);
    provider.base_url = *base;
    model_name = kOpenaiModelEnv;
  } else {
    return fail(Status::kMissing);
  }
  const std::string* model = find(pairs, kJcodeModelEnv);
  // The fallback applies only when the general name is absent; an empty value there ends the
  // search and leaves the model unset.
  if (model == nullptr) model = find(pairs, model_name);
  if (model != nullptr && !model->empty()) provider.model = *model;
  return provider;
}

Result<EnvFileProvider, Status> read_jcode_env_file(const std::filesystem::path& config_dir) {
  auto dir = ipc::open_existing_private_dir(config_dir);
  if (!dir) {
    return fail(dir.error().kind == ipc::IoKind::kNotFound ? Status::kMissing : Status::kInvalid);
  }
  auto text = ipc::read_file_limited(*dir, config_dir / kJcodeEnvFileName, kModelFileLimit);
  if (!text) {
    return fail(text.error().kind == ipc::IoKind::kNotFound ? Status::kMissing : Status::kInvalid);
  }
  return parse_jcode_env(*text);
}

}  // namespace brackwen::llm
