/*
 * Pins down which provider settings are accepted and which exact URL or status comes out. Most
 * tests walk a table in which an empty expected value means refusal, and compare success with the
 * row before looking at the value or the error. The cases start with the bare URL builder and move
 * on to key rules, the loopback fixture, model names, manual input, the model list URL and the
 * search for keys in text. The hosts are only text here; no request is sent.
 */
#include "llm/endpoint.h"

#include <gtest/gtest.h>

#include "build_config.h"
#include "testing/llm_test_support.h"

namespace brackwen::llm {
namespace {

TEST(EndpointUrl, StrictBuilder) {
  // The accepted rows show that host case is kept and one trailing slash is absorbed. The refused
  // rows mostly break a single rule, so a failure points to it. Two sit just past a limit: a label
  // of 64 bytes against 63, and a base of 17 + 500 = 517 bytes against 512. The last three already
  // name the endpoint, either as the whole path or as its final segment.
  const struct {
    std::string base;
    std::string path;
    std::optional<std::string> url;
  } cases[] = {
      {"https://api.test/v1", "chat/completions", "https://api.test/v1/chat/completions"},
      {"https://api.test/v1/", "models", "https://api.test/v1/models"},
      {"https://api.test", "v1/messages", "https://api.test/v1/messages"},
      {"https://API.Test:8443/a/b", "models", "https://API.Test:8443/a/b/models"},
      {"https://127.0.0.1:9/v1", "models", "https://127.0.0.1:9/v1/models"},
      {"https://[::1]:9/v1", "models", "https://[::1]:9/v1/models"},
      {"https://api.test./v1", "models", std::nullopt},
      {"http://api.test/v1", "models", std::nullopt},
      {"https://user@api.test/v1", "models", std::nullopt},
      {"https://api.test/v1?x=1", "models", std::nullopt},
      {"https://api.test/v1#f", "models", std::nullopt},
      {"https://api.test/v%31", "models", std::nullopt},
      {"https://api.test/a//b", "models", std::nullopt},
      {"https://api.test//a", "models", std::nullopt},
      {"https://api.test/a/../b", "models", std::nullopt},
      {"https://api.test:0443/v1", "models", std::nullopt},
      {"https://api.test:+443/v1", "models", std::nullopt},
      {"https://api.test:0/v1", "models", std::nullopt},
      {"https://api.test:65536/v1", "models", std::nullopt},
      {"https://api.test:/v1", "models", std::nullopt},
      {"https://-api.test/v1", "models", std::nullopt},
      {"https://api_x.test/v1", "models", std::nullopt},
      {"https://b\xC3\xBC.test/v1", "models", std::nullopt},
      {"https://[::g]/v1", "models", std::nullopt},
      {"https://" + std::string(64, 'a') + ".test", "models", std::nullopt},
      {"https://api.test/" + std::string(500, 'a'), "models", std::nullopt},
      {"https://api.test/v1/chat/completions", "chat/completions", std::nullopt},
      {"https://api.test/v1/messages", "v1/messages", std::nullopt},
      {"https://api.test/v1/messages", "messages", std::nullopt},
  };
  // The base is printed on failure because all rows share one assertion.
  for (const auto& c : cases) {
    EXPECT_EQ(build_endpoint_url(c.base, c.path), c.url) << c.base;
  }
}

TEST(ProviderEndpoint, KeyAndTestPathRules) {
  test::ProviderEnv env;
  const auto openai = [](std::string base, std::string key) {
    return Credentials{ProviderFormat::kOpenai, std::move(base), std::move(key)};
  };
  const auto anthropic = [](std::string base, std::string key) {
    return Credentials{ProviderFormat::kAnthropic, std::move(base), std::move(key)};
  };
  // The URL in the row that uses this key is a good one, so the refusal has to come from the key.
  const std::string human_token = std::string(build::kHumanTokenPrefix) + "abcdef";
  // The two long keys mark the boundary: kMaxKeyBytes is accepted and one byte more is not. "=="
  // is refused because nothing is left after trimming, and "secretkey" because the base URL
  // contains it. The Anthropic rows with "/v1", "/v1/" and no path must all give the same
  // endpoint.
  const struct {
    Credentials credentials;
    std::optional<std::string> endpoint;
  } cases[] = {
      {openai("https://p.test/v1", "key-1"), "https://p.test/v1/chat/completions"},
      {openai("https://p.test/v1", "a+b/c.d_e~f-g=="), "https://p.test/v1/chat/completions"},
      {anthropic("https://p.test/v1", "k"), "https://p.test/v1/messages"},
      {anthropic("https://p.test/v1/", "k"), "https://p.test/v1/messages"},
      {anthropic("https://p.test", "k"), "https://p.test/v1/messages"},
      {anthropic("https://p.test/v1/messages", "k"), std::nullopt},
      {openai("https://p.test/v1", ""), std::nullopt},
      {openai("https://p.test/v1", "=="), std::nullopt},
      {openai("https://p.test/v1", "a b"), std::nullopt},
      {openai("https://p.test/v1", "a=b"), std::nullopt},
      {openai("https://p.test/v1", std::string(kMaxKeyBytes + 1, 'k')), std::nullopt},
      {openai("https://p.test/v1", std::string(kMaxKeyBytes, 'k')),
       "https://p.test/v1/chat/completions"},
      {openai("https://p.test/v1", human_token), std::nullopt},
      {openai("https://p.test/secretkey", "secretkey"), std::nullopt},
      {openai("https://p.test/v1/chat/completions", "k"), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto endpoint = validate_provider_endpoint(c.credentials, FixtureException::kOff);
    // Stops the test on a mismatch, so the branches below read a value or an error that is really
    // there.
    ASSERT_EQ(endpoint.ok(), c.endpoint.has_value()) << c.credentials.base_url;
    if (endpoint) {
      EXPECT_EQ(*endpoint, *c.endpoint);
    } else {
      // Every refusal at this level carries the same status, whichever rule was broken.
      EXPECT_EQ(endpoint.error(), Status::kInvalid);
    }
  }
}

TEST(ProviderEndpoint, LoopbackFixtureNeedsTheFlag) {
  const std::string key = build::kProviderFixtureKey;
  const Credentials fixture{ProviderFormat::kOpenai, "http://127.0.0.1:8080/v1", key};
  // The same credentials are tried with both flags, so the flag alone decides the result.
  EXPECT_FALSE(validate_provider_endpoint(fixture, FixtureException::kOff).ok());
  EXPECT_EQ(*validate_provider_endpoint(fixture, FixtureException::kAllowed),
            "http://127.0.0.1:8080/v1/chat/completions");
  // Each base differs from the fixture in one respect: a leading zero, port 0, a port above 65535,
  // a host name in place of the address, or another path.
  for (const std::string base :
       {"http://127.0.0.1:08080/v1", "http://127.0.0.1:0/v1", "http://127.0.0.1:70000/v1",
        "http://localhost:8080/v1", "http://127.0.0.1:8080/v2"}) {
    EXPECT_FALSE(
        validate_provider_endpoint({ProviderFormat::kOpenai, base, key}, FixtureException::kAllowed)
            .ok())
        << base;
  }
  // The exception also depends on the format and the key. Here the URL is right and only the
  // format differs; the next check changes only the key.
  EXPECT_FALSE(validate_provider_endpoint({ProviderFormat::kAnthropic, fixture.base_url, key},
                                          FixtureException::kAllowed)
                   .ok());
  EXPECT_FALSE(validate_provider_endpoint({ProviderFormat::kOpenai, fixture.base_url, "other-key"},
                                          FixtureException::kAllowed)
                   .ok());
}

TEST(ProviderConnection, ModelRules) {
  test::ProviderEnv env;
  const Credentials credentials{ProviderFormat::kOpenai, "https://p.test/v1", "the-key"};
  // A row without a failure expects success. "m-the-key" is refused for containing the key of
  // these credentials, and the last two rows place a credential lookalike after ":" and "/", so
  // checking only the start of the name would miss them.
  const struct {
    std::optional<std::string> model;
    std::optional<Status> failure;
  } cases[] = {
      {"gpt-x/y:z_1.2", std::nullopt},
      {std::nullopt, Status::kModelMissing},
      {std::string(193, 'm'), Status::kInvalid},
      {"-m", Status::kInvalid},
      {"m-the-key", Status::kInvalid},
      {"org:" + std::string(build::kHumanTokenPrefix) + "x", Status::kInvalid},
      {"org/sk-" + std::string(17, 'x'), Status::kInvalid},
  };
  for (const auto& c : cases) {
    const auto connection = make_provider_connection(credentials, c.model, FixtureException::kOff);
    if (c.failure) {
      ASSERT_FALSE(connection.ok());
      EXPECT_EQ(connection.error(), *c.failure);
    } else {
      ASSERT_TRUE(connection.ok());
      EXPECT_EQ(connection->endpoint, "https://p.test/v1/chat/completions");
      EXPECT_EQ(connection->model, *c.model);
      // A connection made directly from credentials has no directory; only loading it from one
      // sets this.
      EXPECT_FALSE(connection->location);
    }
  }
}

TEST(ManualCredentials, NormalisedAndKeyReused) {
  // The first two rows expect exactly this value back, which proves that the key was reused and
  // the base URL trimmed.
  const Credentials saved{ProviderFormat::kAnthropic, "https://p.test/v1", "saved-key"};
  // An absent key and an empty one behave alike. Changing the format or the host loses the saved
  // key and gives kMissing, while the last row brings its own key and so reaches the endpoint
  // check, where http gives kInvalid.
  const struct {
    ManualCredentials manual;
    std::optional<Credentials> expect;
    Status failure = Status::kInvalid;
  } cases[] = {
      {{ProviderFormat::kAnthropic, " https://p.test/v1// ", std::nullopt}, saved},
      {{ProviderFormat::kAnthropic, "https://p.test/v1", ""}, saved},
      {{ProviderFormat::kAnthropic, "https://p.test/v1", "new-key"},
       Credentials{ProviderFormat::kAnthropic, "https://p.test/v1", "new-key"}},
      {{ProviderFormat::kOpenai, "https://p.test/v1", std::nullopt},
       std::nullopt,
       Status::kMissing},
      {{ProviderFormat::kAnthropic, "https://other.test/v1", std::nullopt},
       std::nullopt,
       Status::kMissing},
      {{ProviderFormat::kAnthropic, "http://p.test/v1", "k"}, std::nullopt, Status::kInvalid},
  };
  for (const auto& c : cases) {
    const auto result = normalize_manual_credentials(c.manual, saved);
    ASSERT_EQ(result.ok(), c.expect.has_value()) << c.manual.base_url;
    if (result) {
      // Whole credentials are compared, so a wrong format, base URL or key fails the row.
      EXPECT_EQ(*result, *c.expect);
    } else {
      EXPECT_EQ(result.error(), c.failure);
    }
  }
}

TEST(CatalogUrl, PathByFormat) {
  const struct {
    Credentials credentials;
    std::optional<std::string> url;
  } cases[] = {
      {{ProviderFormat::kOpenai, "https://p.test/v1", "k"}, "https://p.test/v1/models"},
      {{ProviderFormat::kAnthropic, "https://p.test/v1", "k"}, "https://p.test/v1/models"},
      {{ProviderFormat::kAnthropic, "https://p.test/v1/", "k"}, "https://p.test/v1/v1/models"},
      {{ProviderFormat::kAnthropic, "https://p.test", "k"}, "https://p.test/v1/models"},
      {{ProviderFormat::kOpenai, "https://p.test/models", "k"}, std::nullopt},
      {{ProviderFormat::kOpenai, "https://p.test/v1", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto url = catalog_endpoint_url(c.credentials);
    ASSERT_EQ(url.ok(), c.url.has_value()) << c.credentials.base_url;
    if (url) {
      EXPECT_EQ(*url, *c.url);
    }
  }
}

TEST(TextIsFreeOfKey, KeyAndLookalikeWords) {
  test::ProviderEnv env;
  EXPECT_TRUE(text_is_free_of_key("Model One", "secret"));
  // The key is found inside a longer word too, not only as a word of its own.
  EXPECT_FALSE(text_is_free_of_key("xsecretx", "secret"));
  // The bytes C2 A0 are a no-break space in UTF-8, which has to separate words like a plain space.
  // The hex escape ends before "s" because that is not a hex digit.
  EXPECT_FALSE(text_is_free_of_key("Model\xC2\xA0sk-" + std::string(17, 'a'), "secret"));
  // The prefix alone is not enough: "sk-" with 17 characters after it is refused above, with five
  // it is ordinary text.
  EXPECT_TRUE(text_is_free_of_key("Model sk-short", "secret"));
}

}  // namespace
}  // namespace brackwen::llm
