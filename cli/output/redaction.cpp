/*
 * Masks a given secret in text and JSON, blanks control characters in text, and drops JSON members
 * that carry credentials. Text is masked first and cleaned second in redact_text, which the error
 * and text-reply paths share; the JSON walk masks strings but leaves control characters to whoever
 * prints them. Without a secret, cleaning and removal by key name still take place.
 */
#include "cli/output/redaction.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace brackwen::cli {

namespace {

// Entries must be lower case, since keys are lowered before the comparison. The size must match
// the list: spare entries would be empty and make an empty key count as a credential.
constexpr std::array<std::string_view, 10> kCredentialKeys = {
    "token",         "api_key",       "password",      "device_code",    "access_token",
    "authorization", "refresh_token", "client_secret", "webhook_secret", "signing_secret"};

// An empty secret would be found at every position. The loop in replace_secret would then never
// advance, and redact_json_value would remove every member.
std::optional<std::string_view> usable(std::optional<std::string_view> secret) {
  if (secret && secret->empty()) return std::nullopt;
  return secret;
}

std::string replace_secret(std::string_view text, std::optional<std::string_view> secret) {
  secret = usable(secret);
  if (!secret) return std::string(text);
  std::string out;
  // Marks the start of the text not yet copied. With secret "abc" in "x abc y", "x " and the
  // marker are written, from becomes 5, and the tail " y" follows after the loop.
  std::size_t from = 0;
  for (std::size_t at = text.find(*secret); at != std::string_view::npos;
       at = text.find(*secret, from)) {
    out.append(text.substr(from, at - from));
    out += kRedactedMarker;
    from = at + secret->size();
  }
  out.append(text.substr(from));
  return out;
}

// The whole key must match: "Token" counts, "token_id" does not. The cast to unsigned char is
// needed because tolower is undefined for negative values.
bool is_credential_key(std::string_view key) {
  std::string lowered(key);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(kCredentialKeys.begin(), kCredentialKeys.end(), lowered) !=
         kCredentialKeys.end();
}

}  // namespace

std::string redact_text(std::string_view text, std::optional<std::string_view> secret,
                        LineBreaks line_breaks) {
  // Must come before the cleaning: a secret that holds a control character would no longer match
  // once that was blanked.
  const std::string replaced = replace_secret(text, secret);
  std::string out;
  out.reserve(replaced.size());
  for (std::size_t i = 0; i < replaced.size(); ++i) {
    const auto c = static_cast<unsigned char>(replaced[i]);
    if (c < 0x20 || c == 0x7f) {
      const bool kept = line_breaks == LineBreaks::kKeep && (c == '\t' || c == '\n');
      out += kept ? static_cast<char>(c) : ' ';
    } else if (c == 0xc2 && i + 1 < replaced.size() &&
               static_cast<unsigned char>(replaced[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(replaced[i + 1]) <= 0x9f) {
      // A C1 control, U+0080 to U+009F.
      out += ' ';
      // Skips the second byte, so the pair becomes one blank and no stray continuation byte is
      // left.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void redact_cli_error(CliError& error, std::optional<std::string_view> secret) {
  error.code = redact_text(error.code, secret, LineBreaks::kBlank);
  error.message = redact_text(error.message, secret, LineBreaks::kBlank);
  if (error.details && error.details->request_id) {
    error.details->request_id = redact_text(*error.details->request_id, secret, LineBreaks::kBlank);
  }
  if (error.prompt_text) {
    // Prompt text may run over several lines, so unlike the fields above it keeps its TAB and LF.
    error.prompt_text = redact_text(*error.prompt_text, secret, LineBreaks::kKeep);
  }
}

void redact_json_value(Json& value, std::optional<std::string_view> secret) {
  secret = usable(secret);
  if (value.is_string()) {
    if (secret) value = replace_secret(value.get_ref<const std::string&>(), secret);
    return;
  }
  if (value.is_array()) {
    for (Json& element : value) redact_json_value(element, secret);
    return;
  }
  if (!value.is_object()) return;
  // Keys are copied and erased after the loop, because erasing during it would invalidate the
  // iterator in use.
  std::vector<std::string> removed;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    if ((secret && key.find(*secret) != std::string::npos) || is_credential_key(key)) {
      removed.push_back(key);
    } else {
      redact_json_value(it.value(), secret);
    }
  }
  for (const std::string& key : removed) value.erase(key);
}

void redact_reply_body(DaemonReply& reply, std::optional<std::string_view> secret) {
  if (auto* json = std::get_if<Json>(&reply)) {
    redact_json_value(*json, secret);
  } else if (auto* text = std::get_if<ReplyText>(&reply)) {
    text->text = redact_text(text->text, secret, LineBreaks::kKeep);
  }
}

}  // namespace brackwen::cli
