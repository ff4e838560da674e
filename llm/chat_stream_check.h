// Judging a chat-completions event stream read whole into memory, as the
// provider connection check does.
#pragma once

#include <optional>
#include <string_view>

namespace brackwen::llm {

// The data-bearing lines of an event-stream text: split at line feeds, one
// carriage return before each line feed removed, empty lines and ":" comment
// lines skipped.
class EventStreamLines {
 public:
  explicit EventStreamLines(std::string_view text) : rest_(text) {}

  // The next data-bearing line, or none at the end of the text.
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
  bool done_ = false;
};

// True when `body`, a whole event stream, is an acceptable answer to the
// connection test: one choice at index 0 throughout, non-blank content, no
// tool calls, finished with "stop", then "[DONE]" as the last line.
bool parse_chat_chunk(std::string_view body);

}  // namespace brackwen::llm
