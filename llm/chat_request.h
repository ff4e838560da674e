// The request half of speaking chat completions to a provider of the
// Messages dialect.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brackwen::llm {

// The Messages request body equivalent to the chat-completions request
// `body`, always without streaming; none when the request cannot be
// expressed (the caller turns that into its own error).
std::optional<std::string> chat_request_to_anthropic(std::string_view body);

}  // namespace brackwen::llm
