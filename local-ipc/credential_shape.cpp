/*
 * Slides a fixed 48-byte window over text to find or replace credential-shaped runs, and
 * separately checks whether a whole string is an Agent credential. Search and replacement share
 * is_run_at, so they agree on what a run is. That test accepts any lower-case kind letter, while
 * the token check demands the exact Agent prefix and zero trailing bits.
 */
#include "local-ipc/credential_shape.h"

#include <algorithm>

#include "build_config.h"
#include "local-ipc/base64url.h"

namespace brackwen::ipc {
namespace {

constexpr std::string_view kAgentPrefix = build::kAgentTokenPrefix;
// The family's two fixed letters, the same for every credential prefix.
constexpr std::string_view kFamilyLetters = kAgentPrefix.substr(0, 2);
constexpr std::size_t kPrefixLength = 5;
static_assert(kAgentPrefix.size() == kPrefixLength);

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

bool is_family_prefix(std::string_view five) {
  return five.substr(0, 2) == kFamilyLetters && five[2] == '_' && is_lower(five[3]) &&
         five[4] == '_';
}

bool is_run_at(std::string_view text, std::size_t at) {
  // The length test comes first so that text[at] is in bounds; the first letter then spares the
  // full check at other offsets.
  if (at + kCredentialRunLength > text.size() || text[at] != kFamilyLetters[0]) return false;
  const std::string_view run = text.substr(at, kCredentialRunLength);
  if (!is_family_prefix(run.substr(0, kPrefixLength))) return false;
  const std::string_view body = run.substr(kPrefixLength);
  return std::all_of(body.begin(), body.end(), [](char c) { return base64url_value(c) >= 0; });
}

}  // namespace

bool contains_credential_shaped_run(std::string_view text) {
  for (std::size_t at = 0; at + kCredentialRunLength <= text.size(); ++at) {
    if (is_run_at(text, at)) return true;
  }
  return false;
}

std::string replace_credential_shaped_runs(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    if (is_run_at(text, at)) {
      out += replacement;
      // A run found at offset 5 resumes the scan at 53, so its own bytes are not matched again.
      at += kCredentialRunLength;
    } else {
      out += text[at++];
    }
  }
  return out;
}

bool is_agent_credential_token(std::string_view text) {
  if (text.size() != kCredentialRunLength || !text.starts_with(kAgentPrefix)) return false;
  // The size test above leaves 43 characters here, so back() below has a character to read.
  const std::string_view body = text.substr(kPrefixLength);
  for (char c : body) {
    if (base64url_value(c) < 0) return false;
  }
  // 43 characters carry 258 bits; 32 bytes use 256, so the last character's
  // two low bits must be zero.
  return (base64url_value(body.back()) & 0x3) == 0;
}

}  // namespace brackwen::ipc
