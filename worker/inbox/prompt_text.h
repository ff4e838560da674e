// Whether the message behind an event becomes a turn, and the prompt text it
// gives: checked against the admitted route and the Agent's reply mode, with
// credentials kept out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "worker/inbox/route_admission.h"
#include "worker/types/message_records.h"

namespace brackwen::worker::inbox {

inline constexpr std::string_view kEmptyRequestPlaceholder =
    "[No text was provided. Do not assume the contents of any attachment.]";
inline constexpr std::string_view kCredentialOmitted = "[credential omitted]";

// 0: no replies; 1: a DM event; 2: a Topic event.
enum class ReplyMode { kNone = 0, kDirect = 1, kTopic = 2 };

struct Prompt {
  std::string text;
  std::int64_t sequence = 0;
};
struct NotAddressed {};
using PromptDecision = std::variant<Prompt, NotAddressed, OutsideWindow, Refused>;

PromptDecision format_inbox_prompt(const AdmittedRoute& route, const wire::SourceMessage& message,
                                   ReplyMode mode);

std::string redact_credentials(std::string_view text);
bool contains_credential_token(std::string_view text);

}  // namespace brackwen::worker::inbox
