// The shapes by which the system's credentials are recognised in text. Every
// credential prefix of the build belongs to one family: two fixed lower-case
// letters, "_", one lower-case letter, "_".
#pragma once

#include <string>
#include <string_view>

namespace brackwen::ipc {

// Length of a credential that the state files and the redaction rules look
// for: the five-character prefix and 43 characters of URL-safe Base64.
inline constexpr std::size_t kCredentialRunLength = 48;

// True when `text` holds, at any byte offset with at least 48 bytes left, a
// credential-shaped run: a prefix of the build's family followed by 43 bytes
// of A-Z, a-z, 0-9, "-" or "_". What follows the run does not matter.
bool contains_credential_shaped_run(std::string_view text);

// Every credential-shaped run of `text`, left to right and not overlapping,
// replaced by `replacement`; the bytes between runs are kept as they are.
std::string replace_credential_shaped_runs(std::string_view text, std::string_view replacement);

// True when `text` is exactly an Agent credential: the build's Agent prefix
// and 43 URL-safe Base64 characters (no padding) that decode to 32 bytes with
// the unused trailing bits zero.
bool is_agent_credential_token(std::string_view text);

}  // namespace brackwen::ipc
