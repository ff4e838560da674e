/*
 * Rewrites a chat-completions request as a Messages request by walking the parsed messages once
 * and moving their strings into a new object. System and developer text goes to a list of its own,
 * tool calls and tool results become content blocks, and neighbouring messages with the same
 * outgoing role are joined. The token limit, tools and tool choice follow. A helper that cannot
 * express its part ends the whole conversion with none. Because strings are moved out of the
 * parsed request, a part of it can be converted only once.
 */
#include "llm/chat_request.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "llm/json_access.h"
#include "llm/peer_json.h"

namespace brackwen::llm {
namespace {

using PlainJson = nlohmann::json;

// Used when the request gives no usable limit, since max_tokens is written in every case.
constexpr std::uint64_t kDefaultMaxTokens = 4096;
constexpr std::uint64_t kMaxMaxTokens = 8192;

PlainJson text_block(std::string text) {
  return PlainJson{{"text", std::move(text)}, {"type", "text"}};
}

std::optional<PlainJson> convert_content_part(PlainJson& part) {
  std::string* text = as_string(find_member(part, "text"));
  // A part of another type, such as an image, fails the request instead of being dropped.
  if (!is_string_equal(find_member(part, "type"), "text") || text == nullptr) return std::nullopt;
  return text_block(std::move(*text));
}

// The text blocks of a message's `content`, as an array.
std::optional<PlainJson> content_blocks(PlainJson* content) {
  PlainJson blocks = PlainJson::array();
  // An assistant message that only calls tools may have null content, so this counts as zero
  // blocks.
  if (is_absent_or_null(content)) return blocks;
  if (content->is_string()) {
    auto& text = content->get_ref<std::string&>();
    if (!text.empty()) blocks.push_back(text_block(std::move(text)));
    return blocks;
  }
  if (!content->is_array()) return std::nullopt;
  for (PlainJson& part : *content) {
    auto block = convert_content_part(part);
    if (!block) return std::nullopt;
    blocks.push_back(std::move(*block));
  }
  return blocks;
}

// Appends one tool_use block per tool call of an assistant message.
bool append_tool_uses(PlainJson* tool_calls, PlainJson& blocks) {
  if (is_absent_or_null(tool_calls)) return true;
  if (!tool_calls->is_array()) return false;
  for (PlainJson& call : *tool_calls) {
    if (!is_string_equal(find_member(call, "type"), "function")) return false;
    PlainJson* function = find_member(call, "function");
    const std::string* arguments =
        function ? as_string(find_member(*function, "arguments")) : nullptr;
    if (arguments == nullptr) return false;
    // The arguments are JSON text within a string: the text {"a":1} becomes an object, while [1]
    // or 1 is refused because input has to be an object.
    auto input = parse_peer_json(*arguments);
    if (!input || !input->is_object()) return false;
    std::string* id = as_string(find_member(call, "id"));
    std::string* name = as_string(find_member(*function, "name"));
    if (id == nullptr || name == nullptr) return false;
    blocks.push_back(PlainJson{{"id", std::move(*id)},
                               {"input", std::move(*input)},
                               {"name", std::move(*name)},
                               {"type", "tool_use"}});
  }
  return true;
}

std::optional<PlainJson> convert_tool_definition(PlainJson& definition) {
  if (!is_string_equal(find_member(definition, "type"), "function")) return std::nullopt;
  PlainJson* function = find_member(definition, "function");
  if (function == nullptr) return std::nullopt;
  PlainJson* parameters = find_member(*function, "parameters");
  std::string* name = as_string(find_member(*function, "name"));
  if (parameters == nullptr || !parameters->is_object() || name == nullptr) return std::nullopt;
  PlainJson tool{{"input_schema", std::move(*parameters)}, {"name", std::move(*name)}};
  // A description that is missing or not a string is left out without failing the tool.
  if (std::string* description = as_string(find_member(*function, "description"))) {
    tool["description"] = std::move(*description);
  }
  return tool;
}

std::optional<PlainJson> convert_tool_choice(PlainJson* choice) {
  if (is_absent_or_null(choice)) return PlainJson{{"type", "auto"}};
  if (const std::string* mode = as_string(choice)) {
    if (*mode == "auto") return PlainJson{{"type", "auto"}};
    if (*mode == "none") return PlainJson{{"type", "none"}};
    // "required" demands a call to some tool, which the Messages dialect spells "any".
    if (*mode == "required") return PlainJson{{"type", "any"}};
    return std::nullopt;
  }
  if (!is_string_equal(find_member(*choice, "type"), "function")) return std::nullopt;
  PlainJson* function = find_member(*choice, "function");
  std::string* name = function ? as_string(find_member(*function, "name")) : nullptr;
  if (name == nullptr) return std::nullopt;
  return PlainJson{{"name", std::move(*name)}, {"type", "tool"}};
}

// max_completion_tokens wins over max_tokens. A negative, fractional or non-numeric value is
// passed over, so -5 with max_tokens 300 gives 300. The result is held within 1 to 8192: 0 gives 1
// and 100000 gives 8192.
std::uint64_t token_budget(const PlainJson& request) {
  std::uint64_t budget = kDefaultMaxTokens;
  const PlainJson* first = find_member(request, "max_completion_tokens");
  const PlainJson* second = find_member(request, "max_tokens");
  if (first != nullptr && first->is_number_unsigned()) {
    budget = first->get<std::uint64_t>();
  } else if (second != nullptr && second->is_number_unsigned()) {
    budget = second->get<std::uint64_t>();
  }
  return std::clamp<std::uint64_t>(budget, 1, kMaxMaxTokens);
}

// Adds "tools" and "tool_choice" when the request defines at least one tool.
bool add_tools(PlainJson& request, PlainJson& out) {
  PlainJson* tools = find_member(request, "tools");
  if (is_absent_or_null(tools)) return true;
  if (!tools->is_array()) return false;
  PlainJson converted = PlainJson::array();
  for (PlainJson& definition : *tools) {
    auto tool = convert_tool_definition(definition);
    if (!tool) return false;
    converted.push_back(std::move(*tool));
  }
  // With no tools defined, tool_choice is not looked at and neither member is written.
  if (converted.empty()) return true;
  auto choice = convert_tool_choice(find_member(request, "tool_choice"));
  if (!choice) return false;
  // Only an explicit false counts. The sense is inverted in the output, and a choice of "none"
  // gets no flag since it leaves no calls to limit.
  const PlainJson* parallel = find_member(request, "parallel_tool_calls");
  if (parallel != nullptr && parallel->is_boolean() && !parallel->get<bool>() &&
      !is_string_equal(find_member(*choice, "type"), "none")) {
    (*choice)["disable_parallel_tool_use"] = true;
  }
  out["tool_choice"] = std::move(*choice);
  out["tools"] = std::move(converted);
  return true;
}

}  // namespace

std::optional<std::string> chat_request_to_anthropic(std::string_view body) {
  auto parsed = parse_peer_json(body);
  if (!parsed) return std::nullopt;
  PlainJson& request = *parsed;
  PlainJson* messages = find_member(request, "messages");
  if (messages == nullptr || !messages->is_array()) return std::nullopt;

  PlainJson system = PlainJson::array();
  PlainJson out_messages = PlainJson::array();
  // Set once a message holds a tool call or a tool result, and compared with the defined tools at
  // the end.
  bool tools_used = false;
  for (PlainJson& message : *messages) {
    const std::string* role = as_string(find_member(message, "role"));
    if (role == nullptr) return std::nullopt;
    auto blocks = content_blocks(find_member(message, "content"));
    if (!blocks) return std::nullopt;
    std::string_view out_role;
    if (*role == "system" || *role == "developer") {
      // System text leaves the conversation wherever it stood, keeping its order among other
      // system text.
      for (PlainJson& block : *blocks) system.push_back(std::move(block));
      continue;
    } else if (*role == "assistant") {
      // Comparing sizes leaves out an empty or null tool_calls list, which needs no tool
      // definitions.
      const std::size_t before = blocks->size();
      if (!append_tool_uses(find_member(message, "tool_calls"), *blocks)) return std::nullopt;
      if (blocks->size() > before) tools_used = true;
      out_role = "assistant";
    } else if (*role == "user") {
      out_role = "user";
    } else if (*role == "tool") {
      std::string* tool_call_id = as_string(find_member(message, "tool_call_id"));
      if (tool_call_id == nullptr) return std::nullopt;
      PlainJson result{{"content", std::move(*blocks)},
                       {"tool_use_id", std::move(*tool_call_id)},
                       {"type", "tool_result"}};
      // The old blocks are already inside result, so the variable can be reused. It now holds one
      // block even if the tool returned nothing, so an empty result is still sent.
      blocks = PlainJson::array({std::move(result)});
      tools_used = true;
      out_role = "user";
    } else {
      return std::nullopt;
    }
    // A dropped message lets its neighbours meet: user "a", assistant "", user "b" ends as one
    // user message with two blocks.
    if (blocks->empty()) continue;
    // Tool results travel as user messages, so two results and the user text after them end up in
    // one message.
    if (!out_messages.empty() &&
        is_string_equal(find_member(out_messages.back(), "role"), out_role)) {
      PlainJson& content = out_messages.back()["content"];
      for (PlainJson& block : *blocks) content.push_back(std::move(block));
    } else {
      out_messages.push_back(PlainJson{{"content", std::move(*blocks)}, {"role", out_role}});
    }
  }
  if (out_messages.empty()) return std::nullopt;

  std::string* model = as_string(find_member(request, "model"));
  if (model == nullptr) return std::nullopt;
  PlainJson out{{"max_tokens", token_budget(request)},
                {"messages", std::move(out_messages)},
                {"model", std::move(*model)},
                {"stream", false}};
  if (!system.empty()) out["system"] = std::move(system);
  if (!add_tools(request, out)) return std::nullopt;
  // Tool blocks without tool definitions are refused, which can only be judged after add_tools has
  // run.
  if (tools_used && !out.contains("tools")) return std::nullopt;
  return write_peer_json(out);
}

}  // namespace brackwen::llm
