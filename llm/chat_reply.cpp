/*
 * Turns a whole Messages reply into two chat-completion chunks and an end marker. The content
 * blocks are walked once, gathering text into one string and tool uses into one array. The stop
 * reason is then checked against what was gathered, and make_chat_chunk wraps each half before the
 * text is joined. A part that cannot be carried over ends the work with none, so a caller gets a
 * complete stream or nothing.
 */
#include "llm/chat_reply.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "llm/json_access.h"
#include "llm/peer_json.h"

namespace brackwen::llm {
namespace {

using PlainJson = nlohmann::json;

constexpr std::string_view kChunkId = "tolve-model-reply";

// The finish reason for `stop_reason`, given what the reply holds; none when
// the reply cannot end that way.
std::optional<std::string_view> finish_reason_for(std::string_view stop_reason, bool has_text,
                                                  bool has_tool_calls) {
  if (stop_reason == "end_turn" || stop_reason == "stop_sequence") {
    // An empty reply, or one that also calls tools, cannot end this way and falls through to none.
    if (has_text && !has_tool_calls) return "stop";
  } else if (stop_reason == "max_tokens") {
    if (has_text && !has_tool_calls) return "length";
  } else if (stop_reason == "tool_use") {
    // Text may accompany the calls, but a tool_use stop without a call is refused.
    if (has_tool_calls) return "tool_calls";
  }
  return std::nullopt;
}

}  // namespace

PlainJson make_chat_chunk(std::string_view model, PlainJson delta,
                          std::optional<std::string_view> finish_reason) {
  PlainJson choice{{"delta", std::move(delta)}, {"finish_reason", nullptr}, {"index", 0u}};
  if (finish_reason) choice["finish_reason"] = *finish_reason;
  return PlainJson{{"choices", PlainJson::array({std::move(choice)})},
                   {"id", kChunkId},
                   {"model", model},
                   {"object", "chat.completion.chunk"}};
}

std::optional<std::string> anthropic_reply_to_chat_chunks(std::string_view body,
                                                          std::string_view model) {
  auto parsed = parse_peer_json(body);
  if (!parsed) return std::nullopt;
  PlainJson& reply = *parsed;
  PlainJson* content = find_member(reply, "content");
  if (!is_string_equal(find_member(reply, "type"), "message") ||
      !is_string_equal(find_member(reply, "role"), "assistant") ||
      find_member(reply, "error") != nullptr || content == nullptr || !content->is_array()) {
    return std::nullopt;
  }

  std::string text;
  PlainJson tool_calls = PlainJson::array();
  for (PlainJson& block : *content) {
    const std::string* type = as_string(find_member(block, "type"));
    if (type == nullptr) return std::nullopt;
    if (*type == "text") {
      const std::string* part = as_string(find_member(block, "text"));
      if (part == nullptr) return std::nullopt;
      // Blocks are joined with nothing between them: "O" and "K" become "OK".
      text += *part;
    } else if (*type == "tool_use") {
      const PlainJson* input = find_member(block, "input");
      std::string* id = as_string(find_member(block, "id"));
      std::string* name = as_string(find_member(block, "name"));
      if (input == nullptr || !input->is_object() || id == nullptr || name == nullptr) {
        return std::nullopt;
      }
      // Chat completions carries arguments as JSON text inside a string, so the input object is
      // serialised here instead of being moved across.
      auto arguments = write_peer_json(*input);
      if (!arguments) return std::nullopt;
      // Counts tool calls only, not blocks: text, tool_use, tool_use gives indexes 0 and 1.
      const std::uint64_t index = tool_calls.size();
      tool_calls.push_back(PlainJson{
          {"function", PlainJson{{"arguments", std::move(*arguments)}, {"name", std::move(*name)}}},
          {"id", std::move(*id)},
          {"index", index},
          {"type", "function"}});
    } else {
      // Skipping an unknown block would lose content silently, so the whole reply fails.
      return std::nullopt;
    }
  }

  const std::string* stop_reason = as_string(find_member(reply, "stop_reason"));
  if (stop_reason == nullptr) return std::nullopt;
  // Both flags are read before the moves below, after which neither variable can tell what the
  // reply held.
  const auto finish = finish_reason_for(*stop_reason, !text.empty(), !tool_calls.empty());
  if (!finish) return std::nullopt;

  PlainJson delta{{"role", "assistant"}};
  if (!text.empty()) delta["content"] = std::move(text);
  if (!tool_calls.empty()) delta["tool_calls"] = std::move(tool_calls);
  const auto first = write_peer_json(make_chat_chunk(model, std::move(delta), std::nullopt));
  const auto second = write_peer_json(make_chat_chunk(model, PlainJson::object(), finish));
  // Writing can fail too, as with a model name that is not UTF-8.
  if (!first || !second) return std::nullopt;

  std::string stream;
  // The fixed text takes 6 + 8 + 16 = 30 bytes, so 40 leaves room to append without growing the
  // string.
  stream.reserve(first->size() + second->size() + 40);
  stream += "data: ";
  stream += *first;
  stream += "\n\ndata: ";
  stream += *second;
  stream += "\n\ndata: [DONE]\n\n";
  return stream;
}

}  // namespace brackwen::llm
