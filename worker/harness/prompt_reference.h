// Prompt references: the harness never holds a prompt's text. Each user turn
// of its conversation is a reference token (a fixed prefix and the id of a
// prompt entry); the relay puts the entry's text in its place on the way to
// the model, after dropping the harness's own machine-details message.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "worker/harness/relay_progress.h"

namespace brackwen::worker::harness {

inline constexpr std::string_view kPromptReferencePrefix = "tolve-prompt-ref-";
// The operating system the harness names in its machine-details message.
inline constexpr std::string_view kSessionContextOs = "OS: linux";

// Appends an entry with a fresh random id and a copy of `text`; gives the id.
jcode::Uuid add_prompt_entry(PromptEntries& entries, std::string_view text);

// The prefix and the id as 32 lower-case hex digits.
std::string prompt_reference(const jcode::Uuid& id);

// `body` (a chat-completions request) rewritten: the harness's machine-details
// message dropped when it leads the conversation, and the reference of every
// user message replaced by its entry's text, the entries taken in order, one
// per user message. None (a refusal) for a body over `limit`, an empty list,
// a user message that is not the next entry's reference, a count that does
// not match, or a result over `limit`.
std::optional<std::string> inject_prompt_reference(const PromptEntries& entries,
                                                   std::string_view body, std::size_t limit);

}  // namespace brackwen::worker::harness
