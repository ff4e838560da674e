/*
 * Exercises model id validation, the search for credentials inside provider values, and the
 * reading of status and format words. Each test walks a table that pairs an input with the outcome
 * expected of it. The credential test also changes an environment key between calls on one string,
 * so the order of its last steps matters.
 */
#include "llm/provider.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "llm/settings.h"
#include "testing/llm_test_support.h"

namespace brackwen::llm {
namespace {

TEST(ModelId, FollowsTheRule) {
  // The length limit is pinned from both sides: "a" plus 191 letters makes 192 bytes and passes,
  // while 193 fails.
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"gpt-4o", true},
      {"a" + std::string(191, 'b'), true},
      {"org/model:v1_2.3-" + std::string(174, 'x'), true},
      {std::string(193, 'a'), false},
      {"", false},
      {"-model", false},
      {" model", false},
      {"mod el", false},
      {"mod\xC3\xA9l", false},
      {"model@1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_model_id(c.id), c.valid) << c.id.size();
}

TEST(EmbeddedCredentials, SegmentsAndEnvironmentKeys) {
  test::ProviderEnv env;
  const std::string human = build::kHumanTokenPrefix;
  const std::string agent = build::kAgentTokenPrefix;
  // A token prefix counts in the middle of a value, but its first four characters alone do not.
  // For "sk-" the boundary lies in what follows: 17 characters are reported, 16 are not.
  const struct {
    std::string value;
    bool carries;
  } cases[] = {
      {"https://example.test/" + human + "x", true},
      {"org/model:" + agent + "abc", true},
      {"org/" + human.substr(0, 4), false},
      {"org/" + human.substr(0, 4) + "/x", false},
      {"https://example.test/sk-" + std::string(17, 'a'), true},
      {"https://example.test/sk-" + std::string(16, 'a'), false},
      {"plain-model", false},
  };
  for (const auto& c : cases) EXPECT_EQ(value_has_embedded_credentials(c.value), c.carries);

  // The same text gets a different answer as the key changes, so the result has to follow the
  // environment's current value and not one remembered from an earlier call.
  EXPECT_FALSE(value_has_embedded_credentials("prefix-distinct-key-suffix"));
  env.set(kAnthropicApiKeyEnv, "distinct-key");
  EXPECT_TRUE(value_has_embedded_credentials("prefix-distinct-key-suffix"));
  env.set(kAnthropicApiKeyEnv, "");
  EXPECT_FALSE(value_has_embedded_credentials("prefix-distinct-key-suffix"));
}

TEST(StatusReader, ExactWordsAndTheObjectForm) {
  using Json = nlohmann::ordered_json;
  const struct {
    Json json;
    std::optional<Status> status;
  } cases[] = {
      {"connected", Status::kConnected},
      {Json{{"connected", nullptr}}, Status::kConnected},
      {"model_missing", Status::kModelMissing},
      {"Connected", std::nullopt},
      {Json{{"connected", 1}}, std::nullopt},
      {Json::object(), std::nullopt},
      {4, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = read_status(c.json);
    // ASSERT, not EXPECT: a mismatch has to end the test here, because the comparison below
    // dereferences an optional that would be empty for a refused row.
    ASSERT_EQ(read.ok(), c.status.has_value()) << c.json.dump();
    if (read) {
      EXPECT_EQ(*read, *c.status);
    }
  }
  EXPECT_EQ(*read_provider_format(Json{{"anthropic", nullptr}}), ProviderFormat::kAnthropic);
  EXPECT_FALSE(read_provider_format("OpenAI").ok());
}

}  // namespace
}  // namespace brackwen::llm
