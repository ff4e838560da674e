/*
 * Drives saving and loading through real files in a temporary directory, under a controlled
 * provider environment. Most tests save a block first, then change one thing and compare the
 * file's bytes or the resulting view. The last test needs no files and checks only how request
 * bodies are read. Steps within a test build on each other, since settings and stored outcomes
 * stay on disk until the next step replaces them.
 */
#include "llm/model_state.h"

#include <gtest/gtest.h>

#include "build_config.h"
#include "llm/config_dir.h"
#include "llm/health.h"
#include "testing/llm_test_support.h"

namespace brackwen::llm {
namespace {

// Distinct enough that finding it in the file, or in a model name, can only mean that the key
// itself is there.
constexpr char kSavedKey[] = "saved-manual-key";

class ModelState : public ::testing::Test {
 protected:
  std::filesystem::path config() const { return dir_.path() / "config"; }
  std::filesystem::path settings_path() const { return config() / kSettingsFileName; }
  std::optional<std::string> settings_bytes() const { return test::read_file(settings_path()); }

  // Builds the update from both members, so leaving one empty clears it and does not keep the
  // saved value.
  Result<void, Status> save(std::optional<std::string> model,
                            std::optional<ManualCredentials> manual) {
    return save_model_settings(config(), Update{std::move(model), std::move(manual)});
  }
  void save_anthropic_block() {
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(
        save("m1", ManualCredentials{ProviderFormat::kAnthropic, "https://a.test/v1", kSavedKey})
            .ok());
  }

  test::ProviderEnv env_;
  testing::TempDir dir_;
};

TEST_F(ModelState, SaveCreatesThePrivateFileWithExactBytes) {
  // Both values carry padding, and the URL a trailing slash. The expected bytes show that all of
  // it is removed before writing.
  ASSERT_TRUE(save("  m1 ",
                   ManualCredentials{ProviderFormat::kAnthropic, " https://a.test/v1/ ", kSavedKey})
                  .ok());
  EXPECT_EQ(
      settings_bytes(),
      R"({"model":"m1","manual":{"format":"anthropic","base_url":"https://a.test/v1","key":")" +
          std::string(kSavedKey) + R"("}})");
  EXPECT_EQ(test::file_mode(settings_path()), 0600u);
  EXPECT_EQ(test::file_mode(config()), 0700u);

  // A blank model and no block replace everything, so the saved key is gone from the file too.
  ASSERT_TRUE(save("   ", std::nullopt).ok());
  EXPECT_EQ(settings_bytes(), R"({"model":null,"manual":null})");
}

TEST_F(ModelState, SaveKeepsTheSavedKeyForTheSameBlock) {
  save_anthropic_block();
  // The trailing slash and space vanish in normalization, which makes this the same block as the
  // saved one, so its key is reused although the model changes.
  ASSERT_TRUE(
      save("m2", ManualCredentials{ProviderFormat::kAnthropic, "https://a.test/v1/ ", std::nullopt})
          .ok());
  EXPECT_NE(settings_bytes()->find(kSavedKey), std::string::npos);
  // Same URL but another format: the saved key does not carry over, and an empty key counts as
  // none given.
  EXPECT_EQ(save("m2", ManualCredentials{ProviderFormat::kOpenai, "https://a.test/v1", ""}).error(),
            Status::kMissing);
}

TEST_F(ModelState, RefusedSavesLeaveTheFile) {
  save_anthropic_block();
  const auto before = settings_bytes();
  const std::string human = build::kHumanTokenPrefix;
  // Has no key of its own. The saved one completes it, so the first row below fails for the
  // missing model and not for a missing key.
  const ManualCredentials block{ProviderFormat::kAnthropic, "https://a.test/v1", std::nullopt};
  // The second row drops the block but is still refused: the key being replaced counts as well as
  // a new one.
  const struct {
    std::optional<std::string> model;
    std::optional<ManualCredentials> manual;
    Status status;
  } cases[] = {
      {std::nullopt, block, Status::kModelMissing},
      {"x-" + std::string(kSavedKey), std::nullopt, Status::kInvalid},
      {"org/" + human + "x", std::nullopt, Status::kInvalid},
      {"-bad", std::nullopt, Status::kInvalid},
      {"m", ManualCredentials{ProviderFormat::kAnthropic, "http://a.test", "k"}, Status::kInvalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(save(c.model, c.manual).error(), c.status) << c.model.value_or("-");
    // The file is compared after each row, so a refusal that still wrote something shows up at the
    // row that caused it.
    EXPECT_EQ(settings_bytes(), before);
  }
}

TEST_F(ModelState, JcodeEnvKeyTakesPartInContainment) {
  // Made by hand because the environment file has to exist before the first save; mode 0700 lets
  // the directory pass the private check.
  std::filesystem::create_directory(config());
  ::chmod(config().c_str(), 0700);
  test::write_file(config() / kJcodeEnvFileName, "ANTHROPIC_API_KEY=env-file-key\n");
  // The key is only a part of the model name, which is enough for a refusal.
  EXPECT_EQ(save("env-file-key-model", std::nullopt).error(), Status::kInvalid);
  // An empty provider key in jcode.env makes every value a carrier.
  test::write_file(config() / kJcodeEnvFileName, "ANTHROPIC_API_KEY=\n");
  EXPECT_EQ(save("m", std::nullopt).error(), Status::kInvalid);
  // With neither a model nor a block there is no value to search, so even the empty key does not
  // stop the save.
  EXPECT_TRUE(save(std::nullopt, std::nullopt).ok());
}

TEST_F(ModelState, DamagedOrOddFileIsNeverOverwritten) {
  std::filesystem::create_directory(config());
  ::chmod(config().c_str(), 0700);
  // The undeclared member makes the file unreadable as settings, although it is valid JSON.
  test::write_file(settings_path(), R"({"model":"m","extra":1})");
  EXPECT_EQ(save("m", std::nullopt).error(), Status::kInvalid);
  EXPECT_EQ(settings_bytes(), R"({"model":"m","extra":1})");
  const ModelStatus view = load_model_status(config());
  EXPECT_EQ(view.status, Status::kInvalid);
  EXPECT_EQ(view.env_file, config() / kJcodeEnvFileName);
  // Nothing is salvaged from the damaged file, not even its model; only the path and the status
  // are filled in.
  EXPECT_FALSE(view.default_model || view.manual || view.provider);

  std::filesystem::remove(settings_path());
  // A directory in the file's place is not the same as no file, so it must fail the save and not
  // be taken for a first one.
  std::filesystem::create_directory(settings_path());
  EXPECT_EQ(save("m", std::nullopt).error(), Status::kInvalid);
}

TEST_F(ModelState, ViewStates) {
  // Nothing configured, a saved model only.
  EXPECT_EQ(load_model_status(config()).status, Status::kMissing);
  ASSERT_TRUE(save("m1", std::nullopt).ok());
  ModelStatus view = load_model_status(config());
  EXPECT_EQ(view.status, Status::kMissing);
  // The saved model is shown although no provider could be resolved.
  EXPECT_EQ(view.default_model, "m1");

  // Environment keys without a model anywhere.
  ASSERT_TRUE(save(std::nullopt, std::nullopt).ok());
  env_.set(kOpenaiApiKeyEnv, "env-key");
  view = load_model_status(config());
  EXPECT_EQ(view.status, Status::kModelMissing);
  // The provider was found and only its connection could not be built, so the view names it beside
  // the error.
  ASSERT_TRUE(view.provider);
  EXPECT_EQ(view.provider->source, ProviderSource::kEnvironment);
  EXPECT_EQ(view.provider->base_url, build::kOpenaiDefaultBase);

  // A saved block wins and shows as both manual and provider; untested.
  save_anthropic_block();
  ProviderState state = load_provider_state(config());
  // The environment key set above is still there, so this also shows that the saved block takes
  // precedence.
  EXPECT_EQ(state.view.status, Status::kUnverified);
  // The manual entry has no model of its own; the saved model appears only in the provider entry
  // that follows.
  EXPECT_EQ(state.view.manual,
            (ProviderInfo{"https://a.test/v1", std::nullopt, ProviderFormat::kAnthropic,
                          ProviderSource::kDesktop}));
  EXPECT_EQ(state.view.provider,
            (ProviderInfo{"https://a.test/v1", "m1", ProviderFormat::kAnthropic,
                          ProviderSource::kDesktop}));
  ASSERT_TRUE(state.connection);
  // The endpoint is the base URL with the path for this format added.
  EXPECT_EQ(state.connection->endpoint, "https://a.test/v1/messages");

  // A stored outcome counts until the model changes.
  save_llm_health(*state.connection, Status::kConnected);
  EXPECT_EQ(load_model_status(config()).status, Status::kConnected);
  // Keeps URL, format and key and changes only the model. The stored record stays on disk, but its
  // fingerprint was made with "m1" and no longer matches.
  ASSERT_TRUE(
      save("m2", ManualCredentials{ProviderFormat::kAnthropic, "https://a.test/v1", std::nullopt})
          .ok());
  EXPECT_EQ(load_model_status(config()).status, Status::kUnverified);
}

TEST_F(ModelState, ManualCredentialsForTheCatalog) {
  // No block is saved yet, so there is no key to complete this one with.
  EXPECT_EQ(
      resolve_manual_credentials(config(), {ProviderFormat::kAnthropic, "https://a.test/v1", {}})
          .error(),
      Status::kMissing);
  save_anthropic_block();
  // Matches the saved block despite the trailing slash, and so receives its key.
  const auto credentials =
      resolve_manual_credentials(config(), {ProviderFormat::kAnthropic, "https://a.test/v1/", {}});
  ASSERT_TRUE(credentials.ok());
  EXPECT_EQ(credentials->key, kSavedKey);
}

TEST(UpdateBody, ReadingRules) {
  // The accepted rows include the array form, also nested and without its optional last item, and
  // an enum value written as an object with a null member. The refused ones include a repeated
  // member and text after the closing brace.
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"model":null,"manual":null})", true},
      {R"(["m",["openai","https://p.test/v1"]])", true},
      {R"({"model":"m","manual":{"format":{"openai":null},"base_url":"u","key":null}})", true},
      {R"({"model":"m"})", false},
      {R"({"model":"m","manual":null,"x":1})", false},
      {R"({"model":"m","model":"n","manual":null})", false},
      {R"({"model":"m","manual":{"format":"OpenAI","base_url":"u"}})", false},
      {R"({"model":"m","manual":{"base_url":"u"}})", false},
      {R"({"model":null,"manual":null} x)", false},
  };
  // EXPECT lets the remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(read_update(c.text).ok(), c.ok) << c.text;
  EXPECT_FALSE(read_manual(R"({"format":"openai"})").ok());
  // In the array form the position decides: format, base URL, then key.
  EXPECT_EQ(read_manual(R"(["anthropic","u","k"])")->key, "k");
}

}  // namespace
}  // namespace brackwen::llm
