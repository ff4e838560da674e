/*
 * Exercises the line splitter and the stream verdict on small hand-built streams. The chunk helper
 * writes one event with its closing blank line, so streams are formed by plain concatenation,
 * usually of kOk, kStop and kDone with something changed or put between them. The table mixes
 * small departures that must be refused with variations that must still be accepted.
 */
#include "llm/chat_stream_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackwen::llm {
namespace {

// A chunk with one choice at index 0.
std::string chunk(const std::string& delta, const std::string& finish = "null") {
  // Both arguments are pasted in as JSON text: the default becomes a JSON null, and a string has
  // to bring its own quotes, as kStop does.
  return R"(data: {"choices":[{"delta":)" + delta + R"(,"finish_reason":)" + finish +
         R"(,"index":0}],"id":"x","object":"chat.completion.chunk"})" + "\n\n";
}

const std::string kOk = chunk(R"({"content":"OK"})");
// Carries the finish reason with an empty delta, so it ends the answer without adding content.
const std::string kStop = chunk("{}", R"("stop")");
const std::string kDone = "data: [DONE]\n\n";

TEST(EventStreamLines, SkipsBlankAndCommentLines) {
  // The splitter meets a comment, a line ending in CRLF, two empty lines, one of them with a
  // carriage return, a line without a blank after the field's colon, a bare colon and a last line
  // without a line feed.
  EventStreamLines lines(": hi\r\ndata: a\r\n\r\n\ndata:b\n:\ndata: c\r");
  std::vector<std::string_view> seen;
  while (auto line = lines.next()) seen.push_back(*line);
  // Only a carriage return before a line feed is removed.
  EXPECT_EQ(seen, (std::vector<std::string_view>{"data: a", "data:b", "data: c\r"}));
  // With nothing but skipped lines, the first call already reports the end.
  EventStreamLines none("\n\n: only comments\n");
  EXPECT_FALSE(none.next());
}

TEST(ParseChatChunk, Table) {
  // Places a member beside choices in an otherwise acceptable chunk, so a refusal is due to that
  // member alone.
  const auto with_member = [](const std::string& member) {
    return R"(data: {"choices":[{"delta":{"content":"OK"},"finish_reason":null,"index":0}],)" +
           member + "}\n\n";
  };
  struct Case {
    std::string name;
    std::string body;
    bool accepted;
  };
  // An error member refuses a chunk even with a null value or empty choices, whereas null
  // tool_calls count as absent. A usage chunk with empty choices may follow the stop chunk, but
  // another choice may not. For a repeated member the last value counts: the empty choices give
  // way to the full list and "stop" gives way to null, so the kStop that follows still fits. The
  // chunk object is level one, so 127 arrays make 128. The invalid byte sits in a comment line,
  // which shows that skipped lines are checked too.
  const Case cases[] = {
      {"content, stop, done", kOk + kStop + kDone, true},
      {"without the stop chunk", kOk + kDone, false},
      {"only blank content", chunk(R"({"content":" \t\u3000\n"})") + kStop + kDone, false},
      {"a chunk after the stop chunk", kOk + kStop + kOk + kDone, false},
      {"finish reason length", kOk + chunk("{}", R"("length")") + kDone, false},
      {"text after done", kOk + kStop + kDone + "data: {}\n", false},
      {"a second done", kOk + kStop + kDone + kDone, false},
      {"comments and blank lines anywhere",
       ": start\n\n" + kOk + ":x\n\n\n" + kStop + ": keep-alive\n" + kDone + "\n: end\n", true},
      {"CRLF line ends",
       "data: {\"choices\":[{\"delta\":{\"content\":\"OK\"},\"index\":0}]}\r\n\r\n"
       "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"index\":0}]}"
       "\r\n\r\ndata: [DONE]\r\n\r\n",
       true},
      {"done without a final line feed", kOk + kStop + "data: [DONE]", true},
      {"done with a lone carriage return", kOk + kStop + "data: [DONE]\r", false},
      {"no blank after data:", "data:" + kOk.substr(5) + kStop + "data:[DONE]", true},
      {"content split over many events",
       chunk(R"({"role":"assistant","content":""})") + chunk(R"({"content":"O"})") +
           chunk(R"({"content":"K"})") + kStop + kDone,
       true},
      {"a role-only first chunk", chunk(R"({"role":"assistant"})") + kOk + kStop + kDone, true},
      {"empty-string deltas",
       chunk(R"({"content":""})") + kOk + chunk(R"({"content":""})") +
           chunk(R"({"content":""})", R"("stop")") + kDone,
       true},
      {"content in the stop chunk", chunk(R"({"content":"OK"})", R"("stop")") + kDone, true},
      {"a usage chunk after stop",
       kOk + kStop + R"(data: {"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":1}})" +
           "\n\n" + kDone,
       true},
      {"a usage chunk with an error member",
       kOk + kStop + R"(data: {"choices":[],"error":null})" + "\n\n" + kDone, false},
      {"an error event mid-stream",
       kOk + R"(data: {"error":{"message":"overloaded","type":"server_error"}})" + "\n\n" + kStop +
           kDone,
       false},
      {"an error member beside one choice", with_member(R"("error":{})") + kStop + kDone, false},
      {"a tool-call delta",
       chunk(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":""}}]})") +
           kOk + kStop + kDone,
       false},
      {"null tool calls", chunk(R"({"content":"OK","tool_calls":null})") + kStop + kDone, true},
      {"two choices",
       R"(data: {"choices":[{"delta":{"content":"OK"},"index":0},{"delta":{"content":"OK"},"index":1}]})"
       "\n\n" +
           kStop + kDone,
       false},
      {"index 1",
       R"(data: {"choices":[{"delta":{"content":"OK"},"index":1}]})"
       "\n\n" +
           kStop + kDone,
       false},
      {"index as a float",
       R"(data: {"choices":[{"delta":{"content":"OK"},"index":0.0}]})"
       "\n\n" +
           kStop + kDone,
       false},
      {"no index",
       R"(data: {"choices":[{"delta":{"content":"OK"}}]})"
       "\n\n" +
           kStop + kDone,
       false},
      {"choices of another kind",
       R"(data: {"choices":{}})"
       "\n\n" +
           kOk + kStop + kDone,
       false},
      {"a line that is not data", "event: message\n" + kOk + kStop + kDone, false},
      {"a payload that is not JSON", kOk + "data: {\n\n" + kStop + kDone, false},
      {"a finish reason of another kind", kOk + chunk("{}", "1") + kDone, false},
      {"a repeated member keeps its last value",
       R"(data: {"choices":[],"choices":[{"delta":{"content":"OK"},"finish_reason":"stop","finish_reason":null,"index":0}]})"
       "\n\n" +
           kStop + kDone,
       true},
      {"a chunk nested 128 levels",
       with_member(R"("x":)" + std::string(127, '[') + std::string(127, ']')) + kStop + kDone,
       true},
      {"a chunk nested 129 levels",
       with_member(R"("x":)" + std::string(128, '[') + std::string(128, ']')) + kStop + kDone,
       false},
      {"a body that is not UTF-8", kOk + ": \xFF\n" + kStop + kDone, false},
      {"empty body", "", false},
      {"only comments", ": a\n\n", false},
      {"no done", kOk + kStop, false},
  };
  for (const auto& c : cases) {
    // Names the failing row, since one expectation serves the whole table.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_chat_chunk(c.body), c.accepted);
  }
}

}  // namespace
}  // namespace brackwen::llm
