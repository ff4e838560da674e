// The chat translations and the stream check, each side by side with its
// floor: parsing the same bytes with nlohmann and writing them back. Inputs:
// a 64 KB Messages reply with text and eight tool calls, a chat request of
// 200 messages with 30 tools, and a 16 KB chat event stream of 300 events.
// Each row times the translation and its floor in turn on the same input and
// reports both in MB/s of input, and `vs_nlohmann`, the translation's time
// over the floor's; the budget is 2 or less.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "llm/chat_reply.h"
#include "llm/chat_request.h"
#include "llm/chat_stream_check.h"

namespace brackwen::bench {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A tool input or parameter schema of some depth and width.
Json nested_input(int seed) {
  Json input;
  input["path"] = fmt::format("src/module_{}/file_{}.cpp", seed, seed * 7);
  input["options"] = {{"recursive", seed % 2 == 0},
                      {"depth", seed},
                      {"ratio", 0.25 * seed},
                      {"filters", {"*.h", "*.cpp", "caf\u00e9 \"quoted\""}}};
  Json ranges = Json::array();
  for (int i = 0; i < 12; ++i) ranges.push_back({{"from", i * 10}, {"to", i * 10 + 9}});
  input["ranges"] = ranges;
  input["note"] = std::string(1200, 'n');
  return input;
}

std::string messages_reply() {
  Json content = Json::array();
  const std::string paragraph =
      "The change keeps the reader iterative and bounds its depth; \u00e9\u2192 \"q\"\n";
  for (int block = 0; block < 4; ++block) {
    std::string text;
    while (text.size() < 12500) text += paragraph;
    content.push_back({{"type", "text"}, {"text", text}});
  }
  for (int i = 0; i < 8; ++i) {
    content.push_back({{"type", "tool_use"},
                       {"id", fmt::format("toolu_{:024}", i)},
                       {"name", fmt::format("tool_{}", i)},
                       {"input", nested_input(i)}});
  }
  Json reply{{"id", "msg_1"},
             {"type", "message"},
             {"role", "assistant"},
             {"model", "provider-model"},
             {"content", content},
             {"stop_reason", "tool_use"},
             {"usage", {{"input_tokens", 100}, {"output_tokens", 2000}}}};
  return reply.dump();
}

// A coding agent's conversation: short instructions, edits whose arguments
// carry code, and file contents as tool results.
std::string chat_request() {
  Json tools = Json::array();
  for (int i = 0; i < 30; ++i) {
    tools.push_back(
        {{"type", "function"},
         {"function",
          {{"name", fmt::format("tool_{}", i)},
           {"description", "Does one thing to the workspace and reports what it did."},
           {"parameters",
            {{"type", "object"},
             {"properties",
              {{"path", {{"type", "string"}, {"description", "Workspace-relative path."}}},
               {"old", {{"type", "string"}}},
               {"new", {{"type", "string"}}},
               {"depth", {{"type", "integer"}, {"minimum", 0}}},
               {"flags", {{"type", "array"}, {"items", {{"type", "string"}}}}}}},
             {"required", {"path"}},
             {"additionalProperties", false}}}}}});
  }
  std::string code;
  while (code.size() < 500) code += "  if (value.is_object()) {\n    return \"caf\u00e9\";\n  }\n";
  std::string file;
  while (file.size() < 1500) file += "int main() {\n  return run(\"\u2192\", 0.5);\n}\n";
  Json messages = Json::array();
  messages.push_back({{"role", "system"}, {"content", "You are a careful coding agent."}});
  for (int i = 1; messages.size() < 200; ++i) {
    messages.push_back(
        {{"role", "user"}, {"content", fmt::format("Step {}: make the reader iterative.", i)}});
    const std::string id = fmt::format("call_{}", i);
    const Json arguments{{"path", fmt::format("src/module_{}/reader.cpp", i)},
                         {"old", code},
                         {"new", code + "// done\n"},
                         {"depth", i},
                         {"flags", {"keep", "check"}}};
    messages.push_back(
        {{"role", "assistant"},
         {"content", "Editing the reader."},
         {"tool_calls",
          {{{"id", id},
            {"type", "function"},
            {"function",
             {{"name", fmt::format("tool_{}", i % 30)}, {"arguments", arguments.dump()}}}}}}});
    messages.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", file}});
  }
  Json request{{"model", "provider-model"}, {"messages", messages},          {"tools", tools},
               {"tool_choice", "auto"},     {"max_completion_tokens", 4096}, {"stream", true}};
  return request.dump();
}

// 300 events of the smallest chunks a provider sends, a word at a time.
std::string event_stream() {
  const auto event = [](const Json& delta, const Json& finish) {
    Json choice{{"index", 0}, {"delta", delta}};
    if (!finish.is_null()) choice["finish_reason"] = finish;
    return "data: " + Json{{"choices", {choice}}}.dump() + "\n\n";
  };
  std::string stream = event({{"role", "assistant"}}, nullptr);
  for (int i = 0; i < 297; ++i) stream += event({{"content", "w"}}, nullptr);
  stream += event(Json::object(), "stop");
  stream += "data: [DONE]\n\n";
  return stream;
}

const std::string kReply = messages_reply();
const std::string kRequest = chat_request();
const std::string kStream = event_stream();

void parse_and_write(std::string_view bytes) {
  benchmark::DoNotOptimize(Json::parse(bytes).dump());
}

void stream_parse_and_write(std::string_view stream) {
  while (!stream.empty()) {
    const auto feed = stream.find('\n');
    const std::string_view line = stream.substr(0, feed);
    stream.remove_prefix(feed == std::string_view::npos ? stream.size() : feed + 1);
    if (line.starts_with("data: {")) parse_and_write(line.substr(6));
  }
}

// Times `ours` and `floor` on the same input in turn within each iteration,
// so that both see the same load on a shared machine. Reports MB/s of input
// for both and the ratio of their times.
template <class Ours, class Floor>
void side_by_side(benchmark::State& state, std::string_view input, Ours ours, Floor floor) {
  double ours_seconds = 0;
  double floor_seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    floor();
    floor_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    if (!ours()) {
      state.SkipWithError("the input was refused");
      return;
    }
    ours_seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  const double megabytes = static_cast<double>(state.iterations() * input.size()) / 1e6;
  state.counters["input_kb"] = static_cast<double>(input.size()) / 1024;
  state.counters["ours_MB_s"] = megabytes / ours_seconds;
  state.counters["nlohmann_MB_s"] = megabytes / floor_seconds;
  state.counters["vs_nlohmann"] = ours_seconds / floor_seconds;
}

void BM_ReplyToChatChunks(benchmark::State& state) {
  side_by_side(
      state, kReply,
      [] {
        const auto out = llm::anthropic_reply_to_chat_chunks(kReply, "provider-model");
        benchmark::DoNotOptimize(out);
        return out.has_value();
      },
      [] { parse_and_write(kReply); });
}

void BM_ChatRequestToMessages(benchmark::State& state) {
  side_by_side(
      state, kRequest,
      [] {
        const auto out = llm::chat_request_to_anthropic(kRequest);
        benchmark::DoNotOptimize(out);
        return out.has_value();
      },
      [] { parse_and_write(kRequest); });
}

void BM_StreamCheck(benchmark::State& state) {
  side_by_side(
      state, kStream, [] { return llm::parse_chat_chunk(kStream); },
      [] { stream_parse_and_write(kStream); });
}

BENCHMARK(BM_ReplyToChatChunks)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChatRequestToMessages)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamCheck)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brackwen::bench

BENCHMARK_MAIN();
