/*
 * Checks how the configuration directory, the provider in force and the saved settings are
 * determined, using real files in temporary directories and real environment variables. The
 * resolution cases run through one table, each with its own environment and directory, and follow
 * the production order: write the inputs, read the settings, then resolve. A case passes either by
 * the expected Status or by matching source, format, base URL and model.
 */
#include "llm/provider_config.h"

#include <gtest/gtest.h>

#include "build_config.h"
#include "llm/config_dir.h"
#include "testing/llm_test_support.h"

namespace brackwen::llm {
namespace {

// The steps build on one another: the LOCALAPPDATA value set first stays in place, so each later
// result shows whether the explicit variable or the default decided.
TEST(ConfigDir, VariableThenDefault) {
  test::ProviderEnv env;
  env.set("LOCALAPPDATA", "/data");
  EXPECT_EQ(resolve_llm_config_dir(), std::filesystem::path("/data/brackwen"));
  env.set(ipc::kConfigDirEnv, "/cfg/llm");
  EXPECT_EQ(resolve_llm_config_dir(), std::filesystem::path("/cfg/llm"));
  // A set but unusable variable never falls back to the default.
  for (const char* bad : {"relative/dir", "/cfg/../other"}) {
    env.set(ipc::kConfigDirEnv, bad);
    EXPECT_FALSE(resolve_llm_config_dir()) << bad;
  }
  // Empty counts as unset, unlike the unusable values above, so the default under /data returns.
  env.set(ipc::kConfigDirEnv, "");
  EXPECT_EQ(resolve_llm_config_dir(), std::filesystem::path("/data/brackwen"));
}

// Each member has a default, so a case names only what differs from it. Designated initialisers
// must follow the order of declaration, which matters when a member is added or moved.
struct Case {
  std::string name{};
  std::vector<std::pair<const char*, std::string>> env{};
  // Text for the file named by kJcodeEnvFileName; none means the file is not created, which
  // differs from an empty one.
  std::optional<std::string> env_file{};
  std::optional<std::string> settings{};
  // Expected outcome: a failure, or source, format, base URL and model.
  std::optional<Status> failure{};
  // The defaults here match those of ResolvedProvider, so cases for an OpenAI key from the
  // environment leave source and format out.
  ProviderSource source = ProviderSource::kEnvironment;
  ProviderFormat format = ProviderFormat::kOpenai;
  std::string base_url{};
  // None is an expectation too: the case then requires that no model was chosen.
  std::optional<std::string> model{};
};

// The key itself is not compared, so the base URL and format have to show which source won. With
// k1 and k2 both set, the OpenAI default base proves that the OpenAI key came first.
TEST(ProviderResolution, PrecedenceAndModelChoice) {
  const std::string openai_default = build::kOpenaiDefaultBase;
  const std::string anthropic_default = build::kAnthropicDefaultBase;
  // Taken from the build configuration so that the case with a token prefix in the URL follows the
  // configured prefix. There the prefix plus "x" forms the last "/"-separated segment.
  const std::string human = build::kHumanTokenPrefix;
  const std::vector<Case> cases = {
      {.name = "nothing", .failure = Status::kMissing},
      {.name = "openai wins over anthropic",
       .env = {{kOpenaiApiKeyEnv, "k1"}, {kAnthropicApiKeyEnv, "k2"}},
       .base_url = openai_default},
      {.name = "openai model",
       .env = {{kOpenaiApiKeyEnv, "k1"}, {kOpenaiModelEnv, "m1"}, {kAnthropicModelEnv, "m2"}},
       .base_url = openai_default,
       .model = "m1"},
      {.name = "jcode model first",
       .env = {{kAnthropicApiKeyEnv, "k2"}, {kJcodeModelEnv, "j"}, {kAnthropicModelEnv, "m2"}},
       .format = ProviderFormat::kAnthropic,
       .base_url = anthropic_default,
       .model = "j"},
      {.name = "token needs a base", .env = {{kOpenaiTokenEnv, "k1"}}, .failure = Status::kInvalid},
      {.name = "token with base",
       .env = {{kOpenaiTokenEnv, "k1"}, {kOpenaiBaseUrlEnv, "https://p.test/v1"}},
       .base_url = "https://p.test/v1"},
      {.name = "empty variable is absent",
       .env = {{kOpenaiApiKeyEnv, ""}, {kAnthropicApiKeyEnv, "k2"}},
       .format = ProviderFormat::kAnthropic,
       .base_url = anthropic_default},
      {.name = "file openai without base",
       .env_file = "OPENAI_API_KEY=k1\n",
       .failure = Status::kInvalid},
      {.name = "file openai falls back to the fixed model",
       .env_file = "OPENAI_API_KEY=k1\nOPENAI_BASE_URL=https://p.test/v1\n",
       .source = ProviderSource::kFile,
       .base_url = "https://p.test/v1",
       .model = std::string(kFileOpenaiFallbackModel)},
      {.name = "file anthropic has no model",
       .env_file = "ANTHROPIC_API_KEY=k1\n",
       .source = ProviderSource::kFile,
       .format = ProviderFormat::kAnthropic,
       .base_url = anthropic_default},
      {.name = "file model from the environment",
       .env = {{kJcodeModelEnv, "envmodel"}},
       .env_file = "ANTHROPIC_API_KEY=k1\n",
       .source = ProviderSource::kFile,
       .format = ProviderFormat::kAnthropic,
       .base_url = anthropic_default,
       .model = "envmodel"},
      {.name = "file with an empty base fails the endpoint check",
       .env_file = "ANTHROPIC_API_KEY=k1\nANTHROPIC_BASE_URL=\n",
       .failure = Status::kInvalid},
      {.name = "file with a commented model",
       .env_file = "ANTHROPIC_API_KEY=k1\nANTHROPIC_MODEL=m # note\n",
       .failure = Status::kInvalid},
      {.name = "saved model over environment keys",
       .env = {{kOpenaiApiKeyEnv, "k1"}, {kOpenaiModelEnv, "m1"}},
       .settings = R"({"model":"saved","manual":null})",
       .base_url = openai_default,
       .model = "saved"},
      {.name = "manual block first",
       .env = {{kOpenaiApiKeyEnv, "k1"}, {kOpenaiModelEnv, "m1"}},
       .settings =
           R"({"model":null,"manual":{"format":"anthropic","base_url":"https://a.test","key":"k3"}})",
       .source = ProviderSource::kDesktop,
       .format = ProviderFormat::kAnthropic,
       .base_url = "https://a.test"},
      {.name = "base url with a token prefix",
       .env = {{kOpenaiApiKeyEnv, "k1"}, {kOpenaiBaseUrlEnv, "https://p.test/" + human + "x"}},
       .failure = Status::kInvalid},
      {.name = "base url with another provider key",
       .env = {{kOpenaiApiKeyEnv, "k1"},
               {kOpenaiBaseUrlEnv, "https://p.test/anthropic-secret"},
               {kAnthropicApiKeyEnv, "anthropic-secret"}},
       .failure = Status::kInvalid},
      {.name = "model with the key",
       .env = {{kOpenaiApiKeyEnv, "k1"}, {kOpenaiModelEnv, "m-k1"}},
       .failure = Status::kInvalid},
      {.name = "damaged settings",
       .env = {{kOpenaiApiKeyEnv, "k1"}},
       .settings = R"({"model":null,"extra":1})",
       .failure = Status::kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment belongs to the whole process, so each case needs its own setup: "nothing"
    // can give kMissing only if no provider key is left from an earlier case.
    test::ProviderEnv env;
    testing::TempDir dir;
    for (const auto& [name, value] : c.env) env.set(name, value);
    // Both files must exist before the settings are read and the provider is resolved, since each
    // call goes to the disk itself.
    if (c.env_file) test::write_file(dir.path() / kJcodeEnvFileName, *c.env_file);
    if (c.settings) test::write_file(dir.path() / kSettingsFileName, *c.settings);
    auto settings = read_llm_settings_file(dir.path());
    // A case may fail already at this step, as "damaged settings" does with its unknown member.
    // The assertion keeps *c.failure from being read when a case expected success, and `continue`
    // lets the remaining cases run.
    if (!settings) {
      ASSERT_TRUE(c.failure);
      EXPECT_EQ(settings.error(), *c.failure);
      continue;
    }
    // The outer Result is unwrapped here, and the optional inside goes on as it is: none when the
    // case wrote no settings file.
    const auto resolved = resolve_provider_from_env(dir.path(), *settings);
    if (c.failure) {
      // Must be fatal, because error() on the next line has a meaning only for a failed result.
      ASSERT_FALSE(resolved.ok());
      EXPECT_EQ(resolved.error(), *c.failure);
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(resolved.ok()) << status_name(resolved.error());
    EXPECT_EQ(resolved->source, c.source);
    EXPECT_EQ(resolved->format, c.format);
    EXPECT_EQ(resolved->base_url, c.base_url);
    // Compares the optionals whole. In "manual block first" OPENAI_MODEL is m1, yet none is
    // expected, because a manual provider does not take its model from the environment.
    EXPECT_EQ(resolved->model, c.model);
  }
}

// Pins down which spellings are accepted: members by name or by position in an array, and a format
// as a word or as an object with one null member. A blank model reads as none. Repeated or unknown
// members, a manual block without its key, text after the value and a wrong type make the whole
// file invalid.
TEST(SettingsFile, ReadingRules) {
  const struct {
    std::string text;
    std::optional<Settings> settings;  // none: invalid
  } cases[] = {
      {R"({"model":"m","manual":null})", Settings{"m", std::nullopt}},
      {R"(["m",["openai","https://p.test/v1","k"]])",
       Settings{"m", Credentials{ProviderFormat::kOpenai, "https://p.test/v1", "k"}}},
      {R"({"manual":{"format":{"anthropic":null},"base_url":"u","key":"k"}})",
       Settings{std::nullopt, Credentials{ProviderFormat::kAnthropic, "u", "k"}}},
      {R"({"model":"  "})", Settings{}},
      {R"({})", Settings{}},
      {R"({"model":"m","model":"n"})", std::nullopt},
      {R"({"model":"m","other":1})", std::nullopt},
      {R"({"manual":{"format":"openai","base_url":"u"}})", std::nullopt},
      {R"({"model":"m"} x)", std::nullopt},
      {R"({"model":1})", std::nullopt},
      {std::string(kModelFileLimit + 1, ' '), std::nullopt},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    test::write_file(dir.path() / kSettingsFileName, c.text);
    const auto read = read_llm_settings_file(dir.path());
    // Stops the test when the outcome differs, so that *c.settings below is read only when it
    // holds a value. The excerpt of 80 bytes keeps the oversized case from filling the log.
    ASSERT_EQ(read.ok(), c.settings.has_value()) << c.text.substr(0, 80);
    if (read) {
      // Success has two forms, and an existing file must give the one with a value: "{}" yields
      // empty Settings, not none.
      ASSERT_TRUE(*read);
      EXPECT_EQ(**read, *c.settings);
    }
  }
  testing::TempDir dir;
  // An absent directory and, on the next line, an existing one without the file both count as
  // nothing saved, not as a failure. This is what lets a first run go on to the environment.
  EXPECT_EQ(*read_llm_settings_file(dir.path() / "absent"), std::nullopt);
  EXPECT_EQ(*read_llm_settings_file(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace brackwen::llm
