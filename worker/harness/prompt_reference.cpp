/*
 * Makes the reference tokens of prompt entries and swaps them for the entries' texts in a chat
 * request. The request is parsed, one leading machine-details message is dropped, and then user
 * messages and entries are walked in step, first with first, before the result is serialised
 * again. The edits touch a parsed copy, so a refusal halfway leaves the caller's body as it was.
 * Entries must therefore stand in the order of the conversation, which appending them at the end
 * keeps.
 */
#include "worker/harness/prompt_reference.h"

#include <array>
#include <nlohmann/json.hpp>

#include "llm/json_access.h"
#include "llm/peer_json.h"
#include "local-ipc/rfc3339.h"

namespace brackwen::worker::harness {

namespace {

using Json = nlohmann::json;
using llm::find_member;

constexpr std::string_view kContextHeader = "<system-reminder>\n# Session Context\n";
constexpr std::string_view kContextTrailer = "\n</system-reminder>";

bool is_role(const Json& message, std::string_view role) {
  return llm::is_string_equal(find_member(message, "role"), role);
}

// The leading lines of the harness's machine-details message, in order.
bool is_session_context_body(std::string_view body) {
  // A body with an angle bracket or a reference in it is not taken for machine details. The
  // message then stays and has to match an entry like another user message.
  if (body.find_first_of("<>") != std::string_view::npos) return false;
  if (body.find(kPromptReferencePrefix) != std::string_view::npos) return false;
  static constexpr std::array<std::string_view, 6> kPrefixes = {
      "Date: ", "Time: ", "Timezone: ", kSessionContextOs, "Architecture: ", "Jcode version: "};
  std::size_t line_number = 0;
  while (line_number < kPrefixes.size()) {
    const std::size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view prefix = kPrefixes[line_number];
    // Index 3 is the operating system line, which must match whole: "OS: linux2" fails here, while
    // the other five lines need only begin with their prefix.
    const bool exact = line_number == 3;
    if (exact ? line != prefix : !line.starts_with(prefix)) return false;
    ++line_number;
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  // Too few lines end the loop early and fail here. Lines after the sixth are not compared with a
  // prefix.
  return line_number == kPrefixes.size();
}

bool is_session_context(const Json& message) {
  if (!is_role(message, "user") || !message.is_object() || message.size() != 2) return false;
  const std::string* content = llm::as_string(find_member(message, "content"));
  if (content == nullptr) return false;
  const std::string_view text = *content;
  // Header and trailer share a newline at the seam, so a 54-byte text could start with one and end
  // with the other. Their lengths are 36 and 19, and without this check the subtraction below
  // would wrap around.
  if (text.size() < kContextHeader.size() + kContextTrailer.size()) return false;
  if (!text.starts_with(kContextHeader) || !text.ends_with(kContextTrailer)) return false;
  return is_session_context_body(text.substr(
      kContextHeader.size(), text.size() - kContextHeader.size() - kContextTrailer.size()));
}

void drop_leading_session_context(Json& messages) {
  // The first message that is neither system nor developer decides. The return right after the
  // erase matters, since erasing invalidates the iterator.
  for (auto it = messages.begin(); it != messages.end(); ++it) {
    if (is_role(*it, "system") || is_role(*it, "developer")) continue;
    if (is_session_context(*it)) messages.erase(it);
    return;
  }
}

// The string that carries the reference in a user message: its content, or
// the text of its one text part.
std::string* reference_target(Json& message) {
  Json* content = find_member(message, "content");
  if (content == nullptr) return nullptr;
  if (content->is_string()) return content->get_ptr<std::string*>();
  if (!content->is_array() || content->size() != 1) return nullptr;
  Json& part = content->front();
  if (!llm::is_string_equal(find_member(part, "type"), "text")) return nullptr;
  return llm::as_string(find_member(part, "text"));
}

bool is_rfc3339_stamp(std::string_view text) {
  if (text.size() < 11) return false;
  std::string copy(text);
  // A blank may stand between date and time.
  if (copy[10] == ' ') copy[10] = 'T';
  return ipc::parse_rfc3339_nanos(copy).has_value();
}

// The text compared with the reference: what follows a leading "[stamp] ".
std::string_view compared_text(std::string_view target) {
  // "[2026-12-17T10:59:00Z] x" gives "x", while "[yesterday] x" comes back whole and so cannot
  // equal a reference.
  if (!target.starts_with('[')) return target;
  const std::size_t close = target.find("] ", 1);
  if (close == std::string_view::npos) return target;
  if (!is_rfc3339_stamp(target.substr(1, close - 1))) return target;
  return target.substr(close + 2);
}

}  // namespace

jcode::Uuid add_prompt_entry(PromptEntries& entries, std::string_view text) {
  const jcode::Uuid id = random_uuid_v4();
  entries.push_back(jcode::Entry{id, std::string(text)});
  return id;
}

std::string prompt_reference(const jcode::Uuid& id) {
  return std::string(kPromptReferencePrefix) + uuid_hex(id);
}

std::optional<std::string> inject_prompt_reference(const PromptEntries& entries,
                                                   std::string_view body, std::size_t limit) {
  // Without the check for an empty list, a request with no user message would pass with a count of
  // zero.
  if (body.size() > limit || entries.empty()) return std::nullopt;
  std::optional<Json> request = llm::parse_peer_json(body);
  if (!request) return std::nullopt;
  Json* messages = find_member(*request, "messages");
  if (messages == nullptr || !messages->is_array()) return std::nullopt;
  drop_leading_session_context(*messages);

  std::size_t cursor = 0;
  for (Json& message : *messages) {
    if (!is_role(message, "user")) continue;
    // Guards the index below: a user message beyond the last entry is a refusal.
    if (cursor == entries.size()) return std::nullopt;
    std::string* target = reference_target(message);
    if (target == nullptr) return std::nullopt;
    if (compared_text(*target) != prompt_reference(entries[cursor].id)) return std::nullopt;
    *target = entries[cursor].text;
    ++cursor;
  }
  if (cursor != entries.size()) return std::nullopt;
  std::optional<std::string> out = llm::write_peer_json(*request);
  // Checked again because a text can be longer than the token it replaces.
  if (!out || out->size() > limit) return std::nullopt;
  return out;
}

}  // namespace brackwen::worker::harness
