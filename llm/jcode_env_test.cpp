/*
 * Runs the parser over a table of file texts, each paired with either a failure status or the full
 * provider expected. A second test covers what the parser cannot see: a missing directory or file,
 * the file's mode and its size.
 */
#include "llm/jcode_env.h"

#include <gtest/gtest.h>

#include "build_config.h"
#include "llm/config_dir.h"
#include "testing/llm_test_support.h"

namespace brackwen::llm {
namespace {

// The constructors are implicit so that a table row can give a bare Status for a refusal or a
// braced list for a provider. `failure` without a value means that parsing must succeed, and only
// then do the other members count.
struct Expect {
  Expect(Status status) : failure(status) {}
  Expect(ProviderFormat f, std::string base, std::string k,
         std::optional<std::string> m = std::nullopt)
      : format(f), base_url(std::move(base)), key(std::move(k)), model(std::move(m)) {}

  std::optional<Status> failure;
  ProviderFormat format = ProviderFormat::kOpenai;
  std::string base_url;
  std::string key;
  std::optional<std::string> model;
};

TEST(JcodeEnv, Grammar) {
  // Taken from the build configuration, so the rows hold whatever default base the build sets.
  const std::string anthropic_base = build::kAnthropicDefaultBase;
  const struct {
    std::string text;
    Expect expect;
  } cases[] = {
      {"", Status::kMissing},
      {"# nothing\n\n   \n", Status::kMissing},
      {"ANTHROPIC_API_KEY=k1\n", {ProviderFormat::kAnthropic, anthropic_base, "k1"}},
      {"\xEF\xBB\xBF"
       "ANTHROPIC_API_KEY=k1",
       {ProviderFormat::kAnthropic, anthropic_base, "k1"}},
      {"OPENAI_API_KEY=k1\n", Status::kInvalid},
      {"OPENAI_API_KEY=k1\r\nOPENAI_BASE_URL = https://p.test/v1 \r\n",
       {ProviderFormat::kOpenai, "https://p.test/v1", "k1"}},
      {"export OPENAI_TOKEN=\"k 2\"\nOPENAI_BASE_URL='u'\nOPENAI_MODEL=m\n",
       {ProviderFormat::kOpenai, "u", "k 2", "m"}},
      {"export\tOPENAI_API_KEY=k1\n", Status::kInvalid},
      {"OPENAI_API_KEY=k1\nOPENAI_TOKEN=k2\nOPENAI_BASE_URL=u\n", Status::kInvalid},
      {"OPENAI_API_KEY=k1\nANTHROPIC_API_KEY=k2\nOPENAI_BASE_URL=u\n", Status::kInvalid},
      {"ANTHROPIC_API_KEY=k\nANTHROPIC_API_KEY=k\n", Status::kInvalid},
      {"anthropic_api_key=k\n", Status::kInvalid},
      {"ANTHROPIC_API_KEY\n", Status::kInvalid},
      {"ANTHROPIC_API_KEY=\"\n", Status::kInvalid},
      {"ANTHROPIC_API_KEY=\"k'\n", Status::kInvalid},
      {"OTHER=1\nANTHROPIC_API_KEY=k\n", Status::kInvalid},
      {"ANTHROPIC_API_KEY=k\xFF\n", Status::kInvalid},
      // A "#" after a value belongs to the value.
      {"ANTHROPIC_API_KEY=k\nANTHROPIC_MODEL=m # note\n",
       {ProviderFormat::kAnthropic, anthropic_base, "k", "m # note"}},
      // An empty JCODE_MODEL gives no model without looking further.
      {"ANTHROPIC_API_KEY=k\nJCODE_MODEL=\nANTHROPIC_MODEL=m\n",
       {ProviderFormat::kAnthropic, anthropic_base, "k"}},
      {"ANTHROPIC_API_KEY=k\nJCODE_MODEL=j\nANTHROPIC_MODEL=m\n",
       {ProviderFormat::kAnthropic, anthropic_base, "k", "j"}},
      // An empty value is present: the base URL is empty, not the default.
      {"ANTHROPIC_API_KEY=k\nANTHROPIC_BASE_URL=\n", {ProviderFormat::kAnthropic, "", "k"}},
      {"\xE2\x80\x83"
       "ANTHROPIC_API_KEY=k\xE3\x80\x80\n",
       {ProviderFormat::kAnthropic, anthropic_base, "k"}},
  };
  for (const auto& c : cases) {
    // Adds the row's text to the failure messages of the checks below, which would otherwise not
    // tell which row failed.
    SCOPED_TRACE(c.text);
    const auto parsed = parse_jcode_env(c.text);
    if (c.expect.failure) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error(), *c.expect.failure);
      // A failed parse holds no provider, so the member checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->format, c.expect.format);
    EXPECT_EQ(parsed->base_url, c.expect.base_url);
    EXPECT_EQ(parsed->key, c.expect.key);
    // Compares optionals, so a row that gives no model also proves that none was reported.
    EXPECT_EQ(parsed->model, c.expect.model);
  }
}

TEST(JcodeEnv, FileMustBePrivate) {
  testing::TempDir dir;
  // The directory itself is absent here; in the next check it exists but holds no file. Both count
  // as missing, not as invalid.
  EXPECT_EQ(read_jcode_env_file(dir.path() / "absent").error(), Status::kMissing);
  EXPECT_EQ(read_jcode_env_file(dir.path()).error(), Status::kMissing);
  test::write_file(dir.path() / kJcodeEnvFileName, "ANTHROPIC_API_KEY=k\n");
  // Shows that the helper's default mode passes the privacy check, so the failure after the 0644
  // write comes from the mode alone.
  EXPECT_TRUE(read_jcode_env_file(dir.path()).ok());
  // A hand-made file with the umask's mode is not read.
  test::write_file(dir.path() / kJcodeEnvFileName, "ANTHROPIC_API_KEY=k\n", 0644);
  EXPECT_EQ(read_jcode_env_file(dir.path()).error(), Status::kInvalid);
  // One byte over the limit. The filler is deliberate: a line of '#' is a comment, so if it were
  // read and parsed the result would be kMissing, and kInvalid shows that the size stopped it.
  test::write_file(dir.path() / kJcodeEnvFileName, std::string(kModelFileLimit + 1, '#'));
  EXPECT_EQ(read_jcode_env_file(dir.path()).error(), Status::kInvalid);
}

}  // namespace
}  // namespace brackwen::llm
