/*
 * Checks the digest against hand-built input, the record reader against a table of texts, and
 * saving against a real temporary directory. The saving tests take their provider from environment
 * variables, so changing one variable is enough to make an already tested connection stale.
 */
#include "llm/health.h"

#include <gtest/gtest.h>

#include "llm/config_dir.h"
#include "llm/provider_config.h"
#include "local-ipc/sha256.h"
#include "testing/llm_test_support.h"

namespace brackwen::llm {
namespace {

// An unusual text, so that searching the written record for it cannot match by chance.
constexpr char kKey[] = "distinct-health-key";

// Leaves `location` unset: such a connection can be hashed, but save_llm_health would return at
// once for it.
ProviderConnection connection(ProviderFormat format, std::string model) {
  ProviderConnection c;
  c.key = kKey;
  c.endpoint = "https://p.test/v1/chat/completions";
  c.model = std::move(model);
  c.format = format;
  return c;
}

TEST(Fingerprint, HashesFormatEndpointModelAndKey) {
  using namespace std::string_literals;
  // The s suffix is needed: a std::string literal keeps its embedded NUL bytes, while a plain
  // literal converted to a string would end at the first one, after "Openai".
  EXPECT_EQ(provider_fingerprint(connection(ProviderFormat::kOpenai, "m1")),
            ipc::sha256_hex("Openai\0https://p.test/v1/chat/completions\0m1\0"s + kKey));
  EXPECT_EQ(provider_fingerprint(connection(ProviderFormat::kAnthropic, "m1")),
            ipc::sha256_hex("Anthropic\0https://p.test/v1/chat/completions\0m1\0"s + kKey));
  EXPECT_NE(provider_fingerprint(connection(ProviderFormat::kOpenai, "m1")),
            provider_fingerprint(connection(ProviderFormat::kOpenai, "m2")));
}

TEST(HealthRecord, ReadingRules) {
  const std::string f(64, 'a');
  const struct {
    std::string text;
    // No value means that the reader must refuse the text.
    std::optional<Status> status;
  } cases[] = {
      {R"({"fingerprint":")" + f + R"(","status":"connected"})", Status::kConnected},
      {R"({"status":"rejected","fingerprint":")" + f + R"("})", Status::kRejected},
      {R"([")" + f + R"(","unavailable"])", Status::kUnavailable},
      {R"({"fingerprint":")" + f + R"(","status":{"connected":null},"x":1})", Status::kConnected},
      {R"({"fingerprint":")" + f + R"("})", std::nullopt},
      {R"({"fingerprint":")" + f + R"(","status":"Connected"})", std::nullopt},
      {R"({"fingerprint":1,"status":"connected"})", std::nullopt},
      {R"([")" + f + R"(","connected",1])", std::nullopt},
      {R"({"fingerprint":")" + f + R"(","status":"connected"} {})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto health = read_health(c.text);
    // A mismatch here ends the whole test, so later rows do not run; the row's text is printed to
    // identify it.
    ASSERT_EQ(health.ok(), c.status.has_value()) << c.text;
    if (health) {
      EXPECT_EQ(health->status, *c.status);
      EXPECT_EQ(health->fingerprint, f);
    }
  }
}

class SaveHealth : public ::testing::Test {
 protected:
  // The key and model come from the environment alone. The config directory is not created, so a
  // test can watch the first save create it.
  void SetUp() override {
    env_.set(kAnthropicApiKeyEnv, kKey);
    env_.set(kAnthropicModelEnv, "m1");
  }
  std::filesystem::path health_path() const { return config() / kHealthFileName; }
  std::filesystem::path config() const { return dir_.path() / "config"; }

  test::ProviderEnv env_;
  testing::TempDir dir_;
};

TEST_F(SaveHealth, WritesAPrivateRecordWithoutTheKey) {
  auto tested = load_effective_provider(config());
  ASSERT_TRUE(tested.ok());
  // The directory does not exist yet: it is made private.
  save_llm_health(*tested, Status::kConnected);
  const auto bytes = test::read_file(health_path());
  ASSERT_TRUE(bytes);
  // The exact bytes pin the member order, fingerprint before status, and the absence of white
  // space.
  EXPECT_EQ(*bytes,
            R"({"fingerprint":")" + provider_fingerprint(*tested) + R"(","status":"connected"})");
  EXPECT_EQ(bytes->find(kKey), std::string::npos);
  EXPECT_EQ(bytes->find("m1"), std::string::npos);
  EXPECT_EQ(test::file_mode(health_path()), 0600u);
  EXPECT_EQ(test::file_mode(config()), 0700u);
}

TEST_F(SaveHealth, SkipsAConnectionNoLongerInForce) {
  auto tested = load_effective_provider(config());
  ASSERT_TRUE(tested.ok());
  save_llm_health(*tested, Status::kConnected);
  const auto before = test::read_file(health_path());
  // The provider in force now uses "m2", so its fingerprint differs from that of `tested`, which
  // still holds "m1".
  env_.set(kAnthropicModelEnv, "m2");
  save_llm_health(*tested, Status::kRejected);
  EXPECT_EQ(test::read_file(health_path()), before);
  // Without a location nothing is written either.
  tested->location.reset();
  // Going back to "m1" makes the fingerprints agree again, which leaves the missing location as
  // the only reason to skip the write.
  env_.set(kAnthropicModelEnv, "m1");
  save_llm_health(*tested, Status::kRejected);
  EXPECT_EQ(test::read_file(health_path()), before);
}

TEST_F(SaveHealth, KeepsARecordThatIsNotAPrivateFileOfTheLimit) {
  auto tested = load_effective_provider(config());
  ASSERT_TRUE(tested.ok());
  save_llm_health(*tested, Status::kConnected);
  // 20000 bytes exceed the 16384 byte limit. The provider has not changed, so it is the read of
  // the existing record that stops this save.
  const std::string oversized(20000, ' ');
  test::write_file(health_path(), oversized);
  save_llm_health(*tested, Status::kRejected);
  EXPECT_EQ(test::read_file(health_path()), oversized);
}

}  // namespace
}  // namespace brackwen::llm
