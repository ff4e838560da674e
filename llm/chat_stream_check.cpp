/*
 * Decides whether an event stream held in memory is a complete, plain text answer.
 * EventStreamLines cuts the text into lines, parse_chat_chunk strips the field name and parses the
 * payload, and accept_chunk folds the result into a StreamState. The first unacceptable line ends
 * the check, and success is possible only at the end marker.
 */
#include "llm/chat_stream_check.h"

#include <nlohmann/json.hpp>

#include "llm/json_access.h"
#include "llm/peer_json.h"
#include "llm/white_space.h"
#include "local-ipc/utf8.h"

namespace brackwen::llm {
namespace {

using PlainJson = nlohmann::json;

constexpr std::string_view kDataField = "data:";
constexpr std::string_view kDoneMarker = "[DONE]";

std::string_view trim_leading_blanks(std::string_view text) {
  // substr(npos) would throw, so a payload of blanks alone is handled apart.
  const auto start = text.find_first_not_of(" \t\r\n\f\v");
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

// What the chunks seen so far add up to.
struct StreamState {
  bool finished = false;
  bool content_seen = false;
};

// Takes one chunk into `state`; false when the chunk is not acceptable.
bool accept_chunk(const PlainJson& chunk, StreamState& state) {
  const PlainJson* choices = find_member(chunk, "choices");
  if (choices == nullptr || !choices->is_array()) return false;
  // Even an error member that is null refuses the chunk.
  if (find_member(chunk, "error") != nullptr) return false;
  // Comes before the finished test so that a usage chunk may follow the stop chunk.
  if (choices->empty()) return true;
  if (choices->size() > 1 || state.finished) return false;

  const PlainJson& choice = choices->front();
  const PlainJson* index = find_member(choice, "index");
  // The integer test keeps out 0.0, which get would turn into 0.
  if (index == nullptr || !index->is_number_integer() || index->get<std::int64_t>() != 0) {
    return false;
  }
  const PlainJson* delta = find_member(choice, "delta");
  if (delta != nullptr) {
    if (const std::string* content = as_string(find_member(*delta, "content"))) {
      if (!trim_white_space(*content).empty()) state.content_seen = true;
    }
    if (!is_absent_or_null(find_member(*delta, "tool_calls"))) return false;
  }
  const PlainJson* finish = find_member(choice, "finish_reason");
  if (!is_absent_or_null(finish)) {
    if (!is_string_equal(finish, "stop")) return false;
    state.finished = true;
  }
  return true;
}

}  // namespace

// The views returned point into the text given to the constructor, which has to outlive them.
std::optional<std::string_view> EventStreamLines::next() {
  while (!done_) {
    std::string_view line;
    const auto feed = rest_.find('\n');
    if (feed == std::string_view::npos) {
      // A last line without a line feed keeps its carriage return, so "[DONE]\r" is no marker.
      line = rest_;
      done_ = true;
    } else {
      line = rest_.substr(0, feed);
      rest_.remove_prefix(feed + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    if (!line.empty() && !line.starts_with(':')) return line;
  }
  return std::nullopt;
}

bool parse_chat_chunk(std::string_view body) {
  // Checked on the whole body, since comment lines are skipped and never reach the JSON parser.
  if (!ipc::is_valid_utf8(body)) return false;
  EventStreamLines lines(body);
  StreamState state;
  while (const auto line = lines.next()) {
    if (!line->starts_with(kDataField)) return false;
    const std::string_view payload = trim_leading_blanks(line->substr(kDataField.size()));
    if (payload == kDoneMarker) {
      // next() skips blank and comment lines, so those may follow the marker but data may not.
      return state.finished && state.content_seen && !lines.next();
    }
    const auto chunk = parse_peer_json(payload);
    if (!chunk || !accept_chunk(*chunk, state)) return false;
  }
  return false;
}

}  // namespace brackwen::llm
