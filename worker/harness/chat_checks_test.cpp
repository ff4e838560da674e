/*
 * Tests the credential search and both halves of the exchange check, mostly through tables of
 * named inputs with the expected verdict. Each case starts from a fresh RelayProgress that is
 * advanced by hand to the state the function needs, and the state afterwards is checked along with
 * the result. Helpers build an acceptable request and the chunks of a stream; a refused request
 * differs from the accepted base in a single member.
 */
#include "worker/harness/chat_checks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/token_fixtures.h"

namespace brackwen::worker::harness {
namespace {

using Json = nlohmann::json;

// The split test below cuts this after 10 characters, into "sk-provide" and the rest.
const std::string kKey = "sk-provider-secret-0123456789";
const CredentialList kCredentials = {kKey};
// A run shaped like one of the service's credentials, 48 characters.
const std::string kServiceToken = ipc::fixtures::agent_token(std::string(43, 'Q'));

TEST(ContainsCredential, FindsTheKeyAndServiceTokenShapes) {
  // Each case brings its own credential list, because one of them needs a list with an empty
  // entry.
  struct Case {
    std::string text;
    CredentialList credentials;
    bool expected;
  };
  // The 47-character case drops the token's last character: the run is then one short of the shape
  // and must not match.
  const Case cases[] = {
      {"nothing here", kCredentials, false},
      {"key: " + kKey + " end", kCredentials, true},
      {"quoted " + kServiceToken, kCredentials, true},
      {kServiceToken.substr(0, 47), kCredentials, false},
      {"anything", {""}, true},  // an empty credential matches every text
      {"", kCredentials, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(contains_credential(c.text, c.credentials), c.expected) << c.text;
}

// Builds a new value on every call, so one case's change cannot reach the next. The cases edit
// messages[1], the user message.
Json base_request() {
  return Json{{"model", "vendor/model:1"},
              {"stream", true},
              {"messages", Json::array({{{"role", "system"}, {"content", "s"}},
                                        {{"role", "user"}, {"content", "hello"}}})}};
}

TEST(ParseChatRequest, AcceptsOneToolFreeStreamedRequest) {
  struct Case {
    const char* name;
    // Edits the base request in place before it is encoded.
    std::function<void(Json&)> change;
    bool accepted;
  };
  const Case cases[] = {
      {"plain", [](Json&) {}, true},
      {"n 1, store false, empty tools, tool_choice none",
       [](Json& r) {
         // This 1 is stored as a signed integer, yet it passes the unsigned test: the request is
         // dumped and parsed again, and the parser reads a number without a minus sign as
         // unsigned.
         r["n"] = 1;
         r["store"] = false;
         r["tools"] = Json::array();
         r["tool_choice"] = "none";
       },
       true},
      {"text parts",
       [](Json& r) {
         r["messages"][1]["content"] = Json::array({{{"type", "text"}, {"text", "x"}}});
       },
       true},
      {"stream missing", [](Json& r) { r.erase("stream"); }, false},
      {"stream false", [](Json& r) { r["stream"] = false; }, false},
      {"n 2", [](Json& r) { r["n"] = 2; }, false},
      {"n 1.0", [](Json& r) { r["n"] = 1.0; }, false},
      {"n null", [](Json& r) { r["n"] = nullptr; }, false},
      {"store true", [](Json& r) { r["store"] = true; }, false},
      {"model in another case", [](Json& r) { r["model"] = "Vendor/model:1"; }, false},
      {"empty messages", [](Json& r) { r["messages"] = Json::array(); }, false},
      {"role tool", [](Json& r) { r["messages"][1]["role"] = "tool"; }, false},
      {"a tool",
       [](Json& r) {
         // One entry is enough to refuse; the accepted case above shows that an empty list is
         // fine.
         r["tools"] = Json::array({{{"type", "function"}}});
       },
       false},
      {"tool_choice auto", [](Json& r) { r["tool_choice"] = "auto"; }, false},
      {"tool_call_id", [](Json& r) { r["messages"][1]["tool_call_id"] = "c"; }, false},
      {"web search", [](Json& r) { r["web_search_options"] = Json::object(); }, false},
      {"image part",
       [](Json& r) {
         r["messages"][1]["content"] = Json::array({{{"type", "image_url"}}});
       },
       false},
      {"key in a message", [](Json& r) { r["messages"][1]["content"] = "use " + kKey; }, false},
      {"key as a member name",
       [](Json& r) {
         // Puts the key in a member name, not a value, in a member the request check does not
         // otherwise look at.
         r["metadata"] = Json{{kKey, 1}};
       },
       false},
      {"service token", [](Json& r) { r["messages"][1]["content"] = kServiceToken; }, false},
  };
  for (const Case& c : cases) {
    Json request = base_request();
    c.change(request);
    RelayProgress progress;
    // An ASSERT, because the verdicts below mean nothing unless the exchange is armed.
    ASSERT_TRUE(progress.advance(ExchangeState::kIdle, ExchangeState::kArmed));
    const auto out = parse_chat_request(progress, request.dump(), "vendor/model:1", kCredentials);
    EXPECT_EQ(out.has_value(), c.accepted) << c.name;
    // A refusal must not use up the exchange: it stays armed.
    EXPECT_EQ(progress.state(), c.accepted ? ExchangeState::kInFlight : ExchangeState::kArmed)
        << c.name;
  }
}

TEST(ParseChatRequest, KeySpelledWithJsonEscapesIsFound) {
  RelayProgress progress;
  ASSERT_TRUE(progress.advance(ExchangeState::kIdle, ExchangeState::kArmed));
  std::string escaped;
  // Replaces the one 'p' in the key by its JSON escape. The raw body then no longer contains the
  // key, and only the search of the parsed value can find it.
  for (const char c : kKey) escaped += c == 'p' ? std::string("\\u0070") : std::string(1, c);
  // Put together by hand because dump() would write the letter plainly and undo the escape.
  const std::string body =
      R"({"model":"m","stream":true,"messages":[{"role":"user","content":")" + escaped + R"("}]})";
  EXPECT_FALSE(parse_chat_request(progress, body, "m", kCredentials));
}

// The body is the same valid one in all three calls, so the state alone decides: idle refuses,
// armed accepts, in flight refuses.
TEST(ParseChatRequest, OnlyTheArmedStateAdmitsARequest) {
  RelayProgress progress;
  const std::string body = base_request().dump();
  EXPECT_FALSE(parse_chat_request(progress, body, "vendor/model:1", kCredentials));  // idle
  ASSERT_TRUE(progress.advance(ExchangeState::kIdle, ExchangeState::kArmed));
  EXPECT_TRUE(parse_chat_request(progress, body, "vendor/model:1", kCredentials));
  EXPECT_FALSE(parse_chat_request(progress, body, "vendor/model:1", kCredentials));  // second
}

// Encodes one event with a single choice, closed by a blank line. The default null finish means
// the reply goes on; the index can be changed to build a choice that must be refused.
std::string chunk(Json delta, Json finish = nullptr, int index = 0) {
  return "data: " +
         Json{{"choices", Json::array({{{"index", index},
                                        {"delta", std::move(delta)},
                                        {"finish_reason", std::move(finish)}}})}}
             .dump() +
         "\n\n";
}

const std::string kDone = "data: [DONE]\n\n";

TEST(CheckChatReply, AcceptsOnlyAWholeToolFreeStoppedStream) {
  // Together with `stop` this spells "Hello"; only the second chunk carries a finish reason.
  const std::string hello = chunk({{"role", "assistant"}, {"content", "Hel"}});
  const std::string stop = chunk({{"content", "lo"}}, "stop");
  // Neither half is the key, and in the raw stream JSON text lies between them, so the split case
  // is caught only in the joined text.
  const std::string half = kKey.substr(0, 10);
  struct Case {
    const char* name;
    std::string stream;
    bool accepted;
  };
  // The refused streams break the framing, the order of the ending, the shape of a choice or the
  // credential rule. The case with "error": null shows that the member's presence counts, not its
  // value.
  const Case cases[] = {
      {"normal", hello + stop + kDone, true},
      {"comments, CR LF and an empty choices chunk",
       ": keep-alive\r\n" + hello + "data: {\"choices\":[]}\r\n\r\n" + stop + kDone, true},
      {"no [DONE]", hello + stop, false},
      {"data after [DONE]", hello + stop + kDone + hello, false},
      {"two [DONE]", hello + stop + kDone + kDone, false},
      {"an event line", "event: message\n" + hello + stop + kDone, false},
      {"two choices",
       "data: {\"choices\":[{\"index\":0,\"delta\":{}},{\"index\":1,\"delta\":{}}]}\n\n" + stop +
           kDone,
       false},
      {"index 1", chunk({{"content", "x"}}, "stop", 1) + kDone, false},
      {"finish length", hello + chunk(Json::object(), "length") + kDone, false},
      {"finish tool_calls", hello + chunk(Json::object(), "tool_calls") + kDone, false},
      {"tool calls", chunk({{"tool_calls", Json::array({{{"id", "c"}}})}}) + stop + kDone, false},
      {"no finish reason", hello + kDone, false},
      {"chunk after the finish", stop + hello + kDone, false},
      {"an error member", "data: {\"error\":null,\"choices\":[]}\n\n" + stop + kDone, false},
      {"the key split over chunks",
       chunk({{"content", half}}) + chunk({{"content", kKey.substr(10)}}, "stop") + kDone, false},
      {"the key whole", chunk({{"content", kKey}}, "stop") + kDone, false},
      {"no final line feed", hello + stop + "data: [DONE]", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    RelayProgress progress;
    ASSERT_TRUE(progress.advance(ExchangeState::kIdle, ExchangeState::kArmed));
    // check_chat_reply judges a stream only from this state.
    ASSERT_TRUE(progress.advance(ExchangeState::kArmed, ExchangeState::kInFlight));
    const auto out = check_chat_reply(progress, c.stream, kCredentials);
    EXPECT_EQ(out.has_value(), c.accepted) << c.name;
    if (out) {
      // The stream must come back unchanged, with its comment lines and CR LF line ends.
      EXPECT_EQ(*out, c.stream) << c.name;
    }
    // Unlike a refused request, a refused reply ends the exchange: the state is failed, not in
    // flight.
    EXPECT_EQ(progress.state(), c.accepted ? ExchangeState::kComplete : ExchangeState::kFailed)
        << c.name;
  }
}

// The stream itself is acceptable, so the refusal comes from the state alone, which must stay idle
// and not turn to failed.
TEST(CheckChatReply, NeedsAnExchangeInFlight) {
  RelayProgress progress;
  EXPECT_FALSE(check_chat_reply(progress, chunk({{"content", "x"}}, "stop") + kDone, kCredentials));
  EXPECT_EQ(progress.state(), ExchangeState::kIdle);
}

}  // namespace
}  // namespace brackwen::worker::harness
