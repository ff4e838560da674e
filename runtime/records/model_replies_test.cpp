/*
 * Compares the model-route answers with complete expected replies, so that member order, spacing,
 * escaping, status and content type are all fixed. The settings cases cover null members, a path
 * with backslashes, an empty but present model and a path that is not UTF-8. Two further tests
 * parse the body again, to check the health names and the exact members of a provider object.
 */
#include "runtime/records/model_replies.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brackwen::records {
namespace {

// Spells the content type out instead of using `kJsonContentType`, so a change to that constant
// shows up as a failure.
ModelReply json(std::string body) { return ModelReply{200, "application/json", std::move(body)}; }

TEST(WriteModelSettingsReply, Bytes) {
  const ProviderInfo environment{ProviderSource::kEnvironment, ProviderFormat::kOpenai,
                                 "https://models.example/v1", "gpt-x"};
  struct Case {
    ModelStatus status;
    ModelReply reply;
  };
  // In the third case the quote in the default model is escaped and the two UTF-8 bytes after it
  // stay raw; its `manual` has no model and gives `null`, while its `provider` has an empty one
  // and gives `""`. The last case holds the byte 0xFF, which never occurs in UTF-8, so the whole
  // reply turns into the 500.
  const Case cases[] = {
      {{"/home/u/.config/brackwen/jcode.env", std::nullopt, std::nullopt, std::nullopt,
        ModelHealth::kMissing},
       json(R"({"env_file":"/home/u/.config/brackwen/jcode.env","default_model":null,)"
            R"("manual":null,"provider":null,"status":"missing"})")},
      {{R"(C:\Users\u\AppData\jcode.env)", std::nullopt, std::nullopt, environment,
        ModelHealth::kUnverified},
       json(R"({"env_file":"C:\\Users\\u\\AppData\\jcode.env","default_model":null,)"
            R"("manual":null,"provider":{"source":"environment","format":"openai",)"
            R"("base_url":"https://models.example/v1","model":"gpt-x"},"status":"unverified"})")},
      {{"/e", "m\"1\xc3\xa9",
        ProviderInfo{ProviderSource::kFile, ProviderFormat::kAnthropic, "http://h", std::nullopt},
        ProviderInfo{ProviderSource::kDesktop, ProviderFormat::kAnthropic, "", ""},
        ModelHealth::kModelMissing},
       json("{\"env_file\":\"/e\",\"default_model\":\"m\\\"1\xc3\xa9\",\"manual\":{\"source\":"
            "\"file\",\"format\":\"anthropic\",\"base_url\":\"http://h\",\"model\":null},"
            "\"provider\":{\"source\":\"desktop\",\"format\":\"anthropic\",\"base_url\":\"\","
            "\"model\":\"\"},\"status\":\"model_missing\"}")},
      {{"/a\xff/jcode.env", std::nullopt, std::nullopt, environment, ModelHealth::kConnected},
       ModelReply{500, "text/plain; charset=utf-8", "path contains invalid UTF-8 characters"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_model_settings_reply(c.status), c.reply);
  }
}

TEST(WriteModelSettingsReply, EveryHealthName) {
  const std::pair<ModelHealth, std::string_view> names[] = {
      {ModelHealth::kMissing, "missing"},         {ModelHealth::kModelMissing, "model_missing"},
      {ModelHealth::kInvalid, "invalid"},         {ModelHealth::kUnverified, "unverified"},
      {ModelHealth::kConnected, "connected"},     {ModelHealth::kRejected, "rejected"},
      {ModelHealth::kUnavailable, "unavailable"},
  };
  for (const auto& [health, name] : names) {
    ModelStatus status;
    status.env_file = "/e";
    status.status = health;
    const ModelReply reply = write_model_settings_reply(status);
    EXPECT_EQ(nlohmann::json::parse(reply.body)["status"], name);
  }
}

TEST(WriteModelSettingsReply, ProviderObjectsHoldNoKeyMember) {
  ModelStatus status;
  status.env_file = "/e";
  status.manual = ProviderInfo{ProviderSource::kFile, ProviderFormat::kOpenai, "https://b", "m"};
  status.provider = status.manual;
  const auto body = nlohmann::json::parse(write_model_settings_reply(status).body);
  for (const char* member : {"manual", "provider"}) {
    std::vector<std::string> names;
    for (const auto& item : body[member].items()) names.push_back(item.key());
    // nlohmann's default object keeps its keys sorted, so this list is alphabetical and not in the
    // order written. Comparing the full list makes an added member fail, whatever its name.
    EXPECT_EQ(names, (std::vector<std::string>{"base_url", "format", "model", "source"}));
  }
}

TEST(WriteModelCatalogReply, Bytes) {
  struct Case {
    ModelCatalogReply catalog;
    ModelReply reply;
  };
  // `b` before `a` shows that entries keep their given order; one name that is not UTF-8 fails the
  // whole list.
  const Case cases[] = {
      {{}, json(R"({"models":[]})")},
      {{{{"b", "Model \"B\""}, {"a", "Mod\xc3\xa8le A"}}},
       json("{\"models\":[{\"id\":\"b\",\"name\":\"Model \\\"B\\\"\"},"
            "{\"id\":\"a\",\"name\":\"Mod\xc3\xa8le A\"}]}")},
      {{{{"a", "\xff"}}},
       ModelReply{500, "text/plain; charset=utf-8", "path contains invalid UTF-8 characters"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_model_catalog_reply(c.catalog), c.reply);
  }
}

}  // namespace
}  // namespace brackwen::records
