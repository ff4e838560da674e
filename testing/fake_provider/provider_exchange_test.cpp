// The provider client, the catalog fetch and the connection test against the
// fake providers over HTTPS.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <variant>

#include "llm/catalog.h"
#include "llm/chat_request.h"
#include "llm/connection_check.h"
#include "llm/endpoint.h"
#include "llm/provider_client.h"
#include "testing/fake_provider/provider_fixture.h"

namespace brackwen::fake_provider {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using llm::CatalogError;
using llm::CatalogModel;
using llm::Status;

// Runs the provider client code in this process against the fake process that the base fixture
// shares across the suite. A test steers the fake through fake_, then calls catalog() or check().
// Both build their input from the fake's base_url and hand the work to run(), which drives it to
// its end on an event loop of its own. The fake's settings, scripts and log outlive a call, so a
// test that makes several calls resets between them where that matters.
class ProviderExchange : public FakeProviderTest {
 protected:
  void SetUp() override {
    FakeProviderTest::SetUp();
    // GTEST_SKIP and a failed ASSERT in the base SetUp return from that function only, so this one
    // has to look for itself. Going on would take the root from a fake that may not have started.
    if (stopped()) return;
    ::setenv(llm::kTestTlsRootFileEnv, fake_->ca_file().c_str(), 1);
  }
  // This runs after a skipped SetUp too; removing a variable that was never set does nothing.
  // Without it the variable would stay set for later tests in the same process.
  void TearDown() override { ::unsetenv(llm::kTestTlsRootFileEnv); }

  // co_spawn needs a default-constructible result, which Result is not.
  template <class T>
  static asio::awaitable<void> into(asio::awaitable<T> work, std::optional<T>* out) {
    out->emplace(co_await std::move(work));
  }

  // T has to be spelled out at the call, because it cannot be deduced from a lambda. Each call
  // gets a new io_context and client, so no open connection passes from one call to the next.
  // io.run() blocks until the completion handler stops it, which keeps the client, the result slot
  // and what the caller's lambda captured by reference alive while the work runs. The handler is
  // also called when the work throws; the slot is then empty and the expectation on it fails.
  template <class T>
  static T run(std::function<asio::awaitable<T>(net::HttpClient&)> work) {
    asio::io_context io;
    auto client = llm::build_provider_client(io.get_executor());
    EXPECT_TRUE(client.ok());
    std::optional<T> out;
    // The client keeps its idle connections open; the run ends with the work.
    asio::co_spawn(io, into(work(*client), &out), [&](std::exception_ptr) { io.stop(); });
    io.run();
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }

  using Catalog = Result<std::vector<CatalogModel>, CatalogError>;

  // Fetches the list once with the given key. The default is the key the fake accepts after a
  // reset; another one makes the fake answer 401. The credentials and the URL are locals captured
  // by reference, which holds because run() returns only after the fetch is over.
  static Catalog catalog(llm::ProviderFormat format, std::string key = kFakeProviderKey) {
    const llm::Credentials credentials{format, fake_->base_url("/v1"), std::move(key)};
    const auto url = llm::catalog_endpoint_url(credentials);
    EXPECT_TRUE(url.ok());
    return run<Catalog>([&](net::HttpClient& client) {
      return llm::fetch_model_catalog(client, *url, credentials);
    });
  }

  // Runs one connection test with the key the fake accepts after a reset. To get a refusal a test
  // changes the fake's key through configure() and not the key sent here.
  static Status check(llm::ProviderFormat format, std::string model = "model-a") {
    auto connection = llm::make_provider_connection(
        {format, fake_->base_url("/v1"), kFakeProviderKey}, model, llm::FixtureException::kOff);
    EXPECT_TRUE(connection.ok());
    return run<Status>([&](net::HttpClient& client) {
      return llm::test_provider_connection(client, *connection);
    });
  }
};

// Expected models whose display name is the id, which is what the catalog gives when the provider
// sends no name or a blank one.
std::vector<CatalogModel> ids(std::initializer_list<const char*> list) {
  std::vector<CatalogModel> models;
  for (const char* id : list) models.push_back({id, id});
  return models;
}

// Scripts one answer to GET /v1/models. The page is dumped to text because the fake takes "body"
// as a string and sends it unchanged. No status is given, so the fake answers 200, and the script
// is used up by the first request that matches.
Json models_script(const Json& page) {
  return Json{{"method", "GET"}, {"path", "/v1/models"}, {"body", page.dump()}};
}

// Each row sets up the shared fake, fetches the catalog once and expects either an exact list,
// order included, or one error.
TEST_F(ProviderExchange, CatalogTable) {
  using Format = llm::ProviderFormat;
  const std::string key = kFakeProviderKey;
  // Sixty models at one to a page would take sixty requests, so the fetch meets its page limit
  // well before the list ends; the row expects kLimit on the fifty-first page.
  Json many = Json::array();
  for (int i = 0; i < 60; ++i) many.push_back(Json{{"id", "m" + std::to_string(i)}});
  // 5001 entries but only three different ids, e0, e1 and e2. The row expects kLimit, so the limit
  // has to count entries as received and not the models left once repeats are dropped.
  Json entries = Json::array();
  for (int i = 0; i < 5001; ++i) entries.push_back(Json{{"id", "e" + std::to_string(i % 3)}});
  struct Case {
    std::string name;
    Format format;
    Json config;
    // One script object or an array of them; an empty array leaves the fake's own answers in
    // place.
    Json scripts;
    // The alternative held here also says which outcome is expected: a list for success, a
    // CatalogError for failure.
    std::variant<std::vector<CatalogModel>, CatalogError> expect;
  };
  // An empty config keeps what reset() restored: model-a with a display name, model-b without one,
  // pages of 20. Rows that script only a status or a header still get the fake's own list as the
  // body, so that one change decides the outcome: the "text/json" row carries a good list and
  // fails on its media type. Rows built with models_script replace the body. In the repeated
  // cursor row both pages end in x, so the second names the cursor that was just used and
  // following it would ask for the same page again.
  const std::vector<Case> cases = {
      {.name = "openai list, names are ids",
       .format = Format::kOpenai,
       .config = Json::object(),
       .scripts = Json::array(),
       .expect = ids({"model-a", "model-b"})},
      {.name = "anthropic pages by last_id",
       .format = Format::kAnthropic,
       .config =
           Json{{"page_size", 1},
                {"models",
                 {{{"id", "a"}, {"display_name", " Model A "}}, {{"id", "b"}}, {{"id", "c"}}}}},
       .scripts = Json::array(),
       .expect = std::vector<CatalogModel>{{"a", "Model A"}, {"b", "b"}, {"c", "c"}}},
      {.name = "openai asks for paging",
       .format = Format::kOpenai,
       .config = Json::object(),
       .scripts = models_script({{"data", {{{"id", "x"}}}}, {"has_more", true}}),
       .expect = CatalogError::kUnsupported},
      {.name = "anthropic without has_more",
       .format = Format::kAnthropic,
       .config = Json::object(),
       .scripts = models_script({{"data", {{{"id", "x"}}}}, {"has_more", nullptr}}),
       .expect = CatalogError::kMalformed},
      {.name = "anthropic last page without last_id",
       .format = Format::kAnthropic,
       .config = Json::object(),
       .scripts = models_script({{"data", {{{"id", "x"}}}}, {"has_more", false}}),
       .expect = ids({"x"})},
      {.name = "anthropic last_id not the last entry",
       .format = Format::kAnthropic,
       .config = Json::object(),
       .scripts = models_script(
           {{"data", {{{"id", "x"}}, {{"id", "y"}}}}, {"has_more", true}, {"last_id", "x"}}),
       .expect = CatalogError::kMalformed},
      {.name = "anthropic empty page asking for more",
       .format = Format::kAnthropic,
       .config = Json::object(),
       .scripts = models_script({{"data", Json::array()}, {"has_more", true}, {"last_id", "x"}}),
       .expect = CatalogError::kMalformed},
      {.name = "anthropic repeats a cursor",
       .format = Format::kAnthropic,
       .config = Json::object(),
       .scripts = Json::array(
           {models_script({{"data", {{{"id", "x"}}}}, {"has_more", true}, {"last_id", "x"}}),
            models_script({{"data", {{{"id", "x"}}}}, {"has_more", true}, {"last_id", "x"}})}),
       .expect = CatalogError::kMalformed},
      {.name = "fifty-first page",
       .format = Format::kAnthropic,
       .config = Json{{"page_size", 1}, {"models", many}},
       .scripts = Json::array(),
       .expect = CatalogError::kLimit},
      {.name = "5001 entries with repeats",
       .format = Format::kOpenai,
       .config = Json::object(),
       .scripts = models_script({{"data", entries}}),
       .expect = CatalogError::kLimit},
      {.name = "repeated id keeps the first",
       .format = Format::kOpenai,
       .config = Json::object(),
       .scripts = models_script({{"data",
                                  {{{"id", "x"}, {"display_name", "First"}, {"object", "model"}},
                                   {{"id", "y"}},
                                   {{"id", "x"}, {"display_name", "Second"}}}}}),
       .expect = std::vector<CatalogModel>{{"x", "First"}, {"y", "y"}}},
      {.name = "blank display name",
       .format = Format::kOpenai,
       .config = Json::object(),
       .scripts = models_script({{"data", {{{"id", "x"}, {"display_name", "   "}}}}}),
       .expect = ids({"x"})},
      {.name = "display name of 257 bytes",
       .format = Format::kOpenai,
       .config = Json::object(),
       .scripts =
           models_script({{"data", {{{"id", "x"}, {"display_name", std::string(257, 'n')}}}}}),
       .expect = CatalogError::kMalformed},
      {.name = "display name with a tab",
       .format = Format::kOpenai,
       .config = Json::object(),
       .scripts = models_script({{"data", {{{"id", "x"}, {"display_name", "a\tb"}}}}}),
       .expect = CatalogError::kMalformed},
      {.name = "display name with U+0085",
       .format = Format::kOpenai,
       .config = Json::object(),
       .scripts = models_script({{"data",
                                  {{{"id", "x"},
                                    {"display_name",
                                     "a\xC2\x85"
                                     "b"}}}}}),
       .expect = CatalogError::kMalformed},
      {.name = "id with the key",
       .format = Format::kOpenai,
       .config = Json::object(),
       .scripts = models_script({{"data", {{{"id", "m-" + key}}}}}),
       .expect = CatalogError::kMalformed},
      {.name = "display name with the key",
       .format = Format::kOpenai,
       .config = Json::object(),
       .scripts = models_script({{"data", {{{"id", "x"}, {"display_name", "Key " + key}}}}}),
       .expect = CatalogError::kMalformed},
      {.name = "bad id",
       .format = Format::kOpenai,
       .config = Json::object(),
       .scripts = models_script({{"data", {{{"id", "-x"}}}}}),
       .expect = CatalogError::kMalformed},
      {.name = "not a page",
       .format = Format::kOpenai,
       .config = Json::object(),
       .scripts = models_script({{"items", Json::array()}}),
       .expect = CatalogError::kMalformed},
      {.name = "media type with case and charset",
       .format = Format::kOpenai,
       .config = Json::object(),
       .scripts = Json{{"path", "/v1/models"}, {"content_type", "Application/JSON; charset=utf-8"}},
       .expect = ids({"model-a", "model-b"})},
      {.name = "text/json",
       .format = Format::kOpenai,
       .config = Json::object(),
       .scripts = Json{{"path", "/v1/models"}, {"content_type", "text/json"}},
       .expect = CatalogError::kMalformed},
      {.name = "empty content type",
       .format = Format::kOpenai,
       .config = Json::object(),
       .scripts = Json{{"path", "/v1/models"}, {"content_type", ""}},
       .expect = CatalogError::kMalformed},
      {.name = "encoded",
       .format = Format::kOpenai,
       .config = Json::object(),
       .scripts = Json{{"path", "/v1/models"}, {"content_encoding", "identity"}},
       .expect = CatalogError::kMalformed},
      {.name = "declared over a page",
       .format = Format::kOpenai,
       .config = Json::object(),
       .scripts = Json{{"path", "/v1/models"}, {"declared_length", 1048577}},
       .expect = CatalogError::kLimit},
      {.name = "401",
       .format = Format::kOpenai,
       .config = Json::object(),
       .scripts = Json{{"status", 401}},
       .expect = CatalogError::kRejected},
      {.name = "403",
       .format = Format::kOpenai,
       .config = Json::object(),
       .scripts = Json{{"status", 403}},
       .expect = CatalogError::kRejected},
      {.name = "301",
       .format = Format::kOpenai,
       .config = Json::object(),
       .scripts = Json{{"status", 301}},
       .expect = CatalogError::kUnsupported},
      {.name = "404",
       .format = Format::kOpenai,
       .config = Json::object(),
       .scripts = Json{{"status", 404}},
       .expect = CatalogError::kUnsupported},
      {.name = "405",
       .format = Format::kOpenai,
       .config = Json::object(),
       .scripts = Json{{"status", 405}},
       .expect = CatalogError::kUnsupported},
      {.name = "429",
       .format = Format::kOpenai,
       .config = Json::object(),
       .scripts = Json{{"status", 429}},
       .expect = CatalogError::kUnavailable},
      {.name = "500",
       .format = Format::kOpenai,
       .config = Json::object(),
       .scripts = Json{{"status", 500}},
       .expect = CatalogError::kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset comes first because configure() changes only the keys it is given and scripts wait
    // in a queue. Without it a page size of 1 or an unused script from one row would reach the
    // next.
    ASSERT_TRUE(fake_->reset().ok());
    ASSERT_TRUE(fake_->configure(c.config).ok());
    // An array without elements is skipped, while a single script object counts as not empty and
    // is sent.
    if (!c.scripts.empty()) {
      ASSERT_TRUE(fake_->script(c.scripts).ok());
    }
    const auto got = catalog(c.format);
    if (std::holds_alternative<CatalogError>(c.expect)) {
      // Fatal, because error() is read on the next line and needs a failed result; the other
      // branch guards its use of the list in the same way.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), std::get<CatalogError>(c.expect));
    } else {
      ASSERT_TRUE(got.ok()) << llm::catalog_error_info(got.error()).code;
      EXPECT_EQ(*got, std::get<std::vector<CatalogModel>>(c.expect));
    }
  }
}

// With one model to a page the two default models take two requests. The first page ends in
// model-a and says there is more, so the second request must carry after_id=model-a.
TEST_F(ProviderExchange, CatalogSendsTheProviderHeadersAndCursor) {
  ASSERT_TRUE(fake_->configure({{"page_size", 1}}).ok());
  ASSERT_TRUE(catalog(llm::ProviderFormat::kAnthropic).ok());
  // Copied out, since the result of log() is gone at the end of this statement. It is also taken
  // before the wrong-key request below, which would add a third item.
  const Json items = (*fake_->log())["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["target"], "/v1/models");
  EXPECT_EQ(items[1]["target"], "/v1/models?after_id=model-a");
  const Json expected_headers = Json::array({Json::array({"x-api-key", kFakeProviderKey}),
                                             Json::array({"anthropic-version", "2023-06-01"}),
                                             Json::array({"accept", "application/json"}),
                                             Json::array({"accept-encoding", "identity"})});
  // Each header is searched for as a whole name and value pair at any position, so extra headers
  // and a changed order do not fail the test, but a changed value does.
  for (const auto& header : expected_headers) {
    EXPECT_NE(std::find(items[0]["headers"].begin(), items[0]["headers"].end(), header),
              items[0]["headers"].end())
        << header.dump();
  }
  // No reset is needed here: the page size has no effect on the OpenAI-style list, and the fake
  // checks the key before anything else.
  EXPECT_EQ(catalog(llm::ProviderFormat::kOpenai, "wrong-key").error(), CatalogError::kRejected);
}

// The fake takes the request but keeps its answer back, so the 300 ms allowed for the fetch run
// out and the outcome is kTimeout. The limit is passed in, which keeps the test short.
TEST_F(ProviderExchange, CatalogDeadline) {
  ASSERT_TRUE(fake_->script({{"path", "/v1/models"}, {"hold", true}}).ok());
  const llm::Credentials credentials{llm::ProviderFormat::kOpenai, fake_->base_url("/v1"),
                                     kFakeProviderKey};
  const auto got = run<Catalog>([&](net::HttpClient& client) {
    return llm::fetch_model_catalog_within(client, *llm::catalog_endpoint_url(credentials),
                                           credentials, std::chrono::milliseconds(300));
  });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), CatalogError::kTimeout);
  // Lets the fake send the answer it still holds, so that nothing is left waiting in the process
  // the next tests share.
  ASSERT_TRUE(fake_->release().ok());
}

// The connection test reports only a Status, so each row fixes which one a given answer of the
// fake leads to.
TEST_F(ProviderExchange, ConnectionTestOutcomes) {
  using Format = llm::ProviderFormat;
  // A Messages reply of exactly the limit, whose event-stream form is longer.
  Json messages{{"id", "msg_fake"},
                {"type", "message"},
                {"role", "assistant"},
                {"model", "model-a"},
                {"content", {{{"type", "text"}, {"text", ""}}}},
                {"stop_reason", "end_turn"},
                {"stop_sequence", nullptr},
                {"usage", {{"input_tokens", 5}, {"output_tokens", 1}}}};
  // The text is still empty when dump() measures the reply, so the size is that of everything
  // around it. Filling the rest with letters that need no escape makes the whole exactly the
  // limit: were the limit 1000 and the frame 170 bytes, 830 letters would go in. The raw reply
  // then just fits, and what fails is its longer event-stream form.
  messages["content"][0]["text"] = std::string(llm::kCheckReplyLimit - messages.dump().size(), 'k');
  // The text alone is as long as the limit, so whatever the fake wraps around it, in either
  // format, takes the reply past it.
  const Json large_reply{{"reply_text", std::string(llm::kCheckReplyLimit, 'k')}};
  // The same HTTP status can mean something else here than for the catalog: 404 and 429 count as
  // kRejected, where the catalog says kUnsupported and kUnavailable. A 500, a redirect and a 200
  // that cannot be used all give kUnavailable. The "no stop" row sends its content and [DONE] but
  // no finish_reason, which shows that [DONE] alone does not make a complete reply.
  const struct {
    std::string name;
    Format format;
    Json config;
    // Null when the fake's own answer is wanted; the loop below tests for null before it sends a
    // script.
    Json script;
    Status expect;
  } cases[] = {
      {.name = "openai",
       .format = Format::kOpenai,
       .config = Json::object(),
       .script = Json(),
       .expect = Status::kConnected},
      {.name = "anthropic",
       .format = Format::kAnthropic,
       .config = Json::object(),
       .script = Json(),
       .expect = Status::kConnected},
      {.name = "wrong key",
       .format = Format::kOpenai,
       .config = Json{{"key", "other-key"}},
       .script = Json(),
       .expect = Status::kRejected},
      {.name = "401",
       .format = Format::kOpenai,
       .config = Json::object(),
       .script = Json{{"status", 401}},
       .expect = Status::kRejected},
      {.name = "403",
       .format = Format::kAnthropic,
       .config = Json::object(),
       .script = Json{{"status", 403}},
       .expect = Status::kRejected},
      {.name = "404",
       .format = Format::kOpenai,
       .config = Json::object(),
       .script = Json{{"status", 404}},
       .expect = Status::kRejected},
      {.name = "429",
       .format = Format::kOpenai,
       .config = Json::object(),
       .script = Json{{"status", 429}},
       .expect = Status::kRejected},
      {.name = "500",
       .format = Format::kOpenai,
       .config = Json::object(),
       .script = Json{{"status", 500}},
       .expect = Status::kUnavailable},
      {.name = "redirect",
       .format = Format::kOpenai,
       .config = Json::object(),
       .script = Json{{"status", 301}},
       .expect = Status::kUnavailable},
      {.name = "json instead of a stream",
       .format = Format::kOpenai,
       .config = Json::object(),
       .script = Json{{"content_type", "application/json"}},
       .expect = Status::kUnavailable},
      {.name = "encoded",
       .format = Format::kOpenai,
       .config = Json::object(),
       .script = Json{{"content_encoding", "gzip"}},
       .expect = Status::kUnavailable},
      {.name = "declared too long",
       .format = Format::kOpenai,
       .config = Json::object(),
       .script = Json{{"declared_length", 16385}},
       .expect = Status::kUnavailable},
      {.name = "no stop",
       .format = Format::kOpenai,
       .config = Json::object(),
       .script = Json{{"body",
                       "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"OK\"}}]}\n\n"
                       "data: [DONE]\n\n"}},
       .expect = Status::kUnavailable},
      {.name = "anthropic reply converts past the limit",
       .format = Format::kAnthropic,
       .config = Json::object(),
       .script = Json{{"body", messages.dump()}},
       .expect = Status::kUnavailable},
      {.name = "anthropic reply past the limit",
       .format = Format::kAnthropic,
       .config = large_reply,
       .script = Json(),
       .expect = Status::kUnavailable},
      {.name = "openai reply past the limit",
       .format = Format::kOpenai,
       .config = large_reply,
       .script = Json(),
       .expect = Status::kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed between rows: the "wrong key" row sets other-key on the fake, and every later row
    // would be refused if that stayed.
    ASSERT_TRUE(fake_->reset().ok());
    ASSERT_TRUE(fake_->configure(c.config).ok());
    if (!c.script.is_null()) {
      ASSERT_TRUE(fake_->script(c.script).ok());
    }
    EXPECT_EQ(check(c.format), c.expect);
  }
}

// Follows one test request through the conversion to the Anthropic format. The fake does not list
// claude-x, but it repeats the model it is asked for without looking it up, so the check still
// connects.
TEST_F(ProviderExchange, AnthropicReceivesTheConvertedTestBody) {
  ASSERT_EQ(check(llm::ProviderFormat::kAnthropic, "claude-x"), Status::kConnected);
  const Json items = (*fake_->log())["items"];
  // Exactly one item: the check sends its one request, with no catalog fetch before it and no
  // second try.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["target"], "/v1/messages");
  // The log keeps the body as the text that was received, so this compares the exact text, key
  // order and spacing included.
  EXPECT_EQ(items[0]["body"],
            *llm::chat_request_to_anthropic(llm::connection_test_body("claude-x")));
  const Json headers = items[0]["headers"];
  for (const auto& header : {Json::array({"x-api-key", kFakeProviderKey}),
                             Json::array({"anthropic-version", "2023-06-01"})}) {
    EXPECT_NE(std::find(headers.begin(), headers.end(), header), headers.end()) << header.dump();
  }
  // Pins the unconverted body as text as well. Its keys stand in alphabetical order, so a change
  // of order fails here even though the JSON would mean the same.
  EXPECT_EQ(
      llm::connection_test_body("m"),
      R"({"max_completion_tokens":256,"messages":[{"content":"Reply with OK.","role":"user"}],"model":"m","stream":true})");
}

}  // namespace
}  // namespace brackwen::fake_provider
