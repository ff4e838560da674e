// A bound on the nesting of JSON text from a model peer, checked before any
// parse so that no later walk over the value (copying, writing) can recurse
// deeper than the bound.
#pragma once

#include <cstddef>
#include <string_view>

namespace brackwen::llm {

// Deepest nesting of arrays and objects accepted in a chat body, a tool
// call's arguments or one stream payload.
inline constexpr std::size_t kMaxChatJsonDepth = 128;

// True when `text` opens more than `limit` arrays or objects inside one
// another. Brackets inside strings do not count; the text need not be valid
// JSON (the parse that follows judges that).
bool json_nesting_exceeds(std::string_view text, std::size_t limit);

}  // namespace brackwen::llm
