// The reply half of speaking chat completions to a provider of the Messages
// dialect: one whole (not streamed) Messages reply becomes the event stream a
// chat-completions client reads.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace brackwen::llm {

// The event-stream text for the Messages reply `body`: a chunk with the
// reply's text and tool calls, a chunk with the finish reason, and the end
// marker. `model` is the caller's model name; the reply's own is never
// copied. None when the reply cannot be expressed.
std::optional<std::string> anthropic_reply_to_chat_chunks(std::string_view body,
                                                          std::string_view model);

// One chat.completion.chunk object with a single choice; a null
// `finish_reason` for none.
nlohmann::json make_chat_chunk(std::string_view model, nlohmann::json delta,
                               std::optional<std::string_view> finish_reason);

}  // namespace brackwen::llm
