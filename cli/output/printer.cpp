/*
 * Turns a command's result or error into bytes and writes them to a stdio stream. The whole string
 * is rendered first, so a rendering failure leaves the output stream untouched and can still be
 * reported as an error. Plain output shows an object as lines of cleaned text and hands other
 * values to the JSON writer, while errors are cleaned on a private copy before either form is
 * built.
 */
#include "cli/output/printer.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "cli/output/json_text.h"
#include "cli/output/redaction.h"
#include "local-ipc/platform/stream_lock.h"

namespace brackwen::cli {

namespace {

// No secret is passed, so this deals with control characters alone. A line feed becomes a blank
// too, which keeps a value from starting a line of its own: "x\nb: 1" prints as "x b: 1".
std::string clean(std::string_view text) {
  return redact_text(text, std::nullopt, LineBreaks::kBlank);
}

// Small writes usually stay in the stdio buffer, so fwrite can succeed although the target is
// gone; the flush brings such an error out. Empty input counts as success if the flush works.
bool write_all(std::FILE* stream, std::string_view bytes) {
  const ipc::StreamLock lock(stream);
  return std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size() &&
         std::fflush(stream) == 0 && !std::ferror(stream);
}

Result<std::string, CliError> render_plain(const Json& value) {
  if (value.is_null()) return std::string("OK\n");
  std::string out;
  if (!value.is_object()) {
    auto compact = write_json_compact(value);
    if (!compact) return fail(output_error());
    return *compact + "\n";
  }
  // Member lines in key order, as the JSON forms list them.
  std::vector<std::pair<std::string, const Json*>> members;
  // Keys are copied but the values are pointers into value, so nothing may change it before the
  // loop below ends.
  for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &*it);
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, member] : members) {
    out += clean(key);
    out += ": ";
    // A string member prints bare, so {"a":"x"} gives a: x, whereas a top-level string keeps its
    // JSON quotes.
    if (member->is_string()) {
      out += clean(member->get_ref<const std::string&>());
    } else {
      // One line per member, as scripts read it.
      auto compact = write_json_compact(*member);
      if (!compact) return fail(output_error());
      out += *compact;
    }
    out += '\n';
  }
  // An empty object yields an empty string, not "OK", which stands for null alone.
  return out;
}

}  // namespace

// Just one of out and error is written, depending on the result. The reply is taken by value so
// that its JSON can be moved out.
bool expect_valid_reply(DaemonReply reply, Json& out, CliError& error) {
  if (auto* json = std::get_if<Json>(&reply)) {
    out = std::move(*json);
    return true;
  }
  error = invalid_response_error();
  return false;
}

Result<std::string, CliError> render_command_output(const DaemonReply& reply, bool json) {
  // Text is returned before json is looked at, so the flag does not affect it and no line feed is
  // added.
  if (const auto* text = std::get_if<ReplyText>(&reply)) return text->text;
  if (std::holds_alternative<ReplyBytes>(reply)) return fail(invalid_response_error());
  const Json& value = std::get<Json>(reply);
  if (!json) return render_plain(value);
  auto compact = write_json_compact(value);
  if (!compact) return fail(output_error());
  return *compact + "\n";
}

Json error_json_object(const CliError& error) {
  Json object = Json::object();
  object["code"] = error.code;
  if (error.details && error.details->connection_id) {
    object["connection_id"] = *error.details->connection_id;
  }
  if (error.details && error.details->diagnostic) {
    object["diagnostic"] = *error.details->diagnostic;
  }
  if (error.details && error.details->idempotency_key) {
    object["idempotency_key"] = *error.details->idempotency_key;
  }
  object["message"] = error.message;
  if (error.details && error.details->request_id) {
    object["request_id"] = *error.details->request_id;
  }
  return object;
}

std::string render_cli_error(const CliError& raw, bool json) {
  // Errors that never passed through a credentialed exchange (identity
  // checks, local failures) reach here uncleaned; cleaning twice is harmless.
  CliError error = raw;
  // The parameter is const and the caller's error stays as it was; the cleaning happens on the
  // copy.
  redact_cli_error(error, std::nullopt);
  if (json) {
    Json wrapper = Json::object();
    wrapper["error"] = error_json_object(error);
    auto compact = write_json_compact(wrapper);
    if (compact) return *compact + "\n";
    // Only a string that is not UTF-8 gets here: fall back to the fixed code.
    return R"({"error":{"code":"output_error","message":"Could not write command output."}})"
           "\n";
  }
  // Prompt text replaces the code, message and details altogether. Its trailing line feeds are cut
  // and one is put back, so "a\n\n" and "a" both end in one, and a text of line feeds alone prints
  // an empty line.
  if (error.prompt_text) {
    std::string text = *error.prompt_text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text + "\n";
  }
  std::string line = error.code + ": " + error.message;
  // The diagnostic detail has no text form here; it appears in the JSON object only.
  if (error.details) {
    if (error.details->connection_id) {
      line += " (Agent connection: " + *error.details->connection_id + ")";
    }
    if (error.details->idempotency_key) {
      line += " (same request only: --idempotency-key=" + *error.details->idempotency_key + ")";
    }
    if (error.details->request_id) line += " (request ID: " + *error.details->request_id + ")";
  }
  return line + "\n";
}

Result<void, CliError> write_command_output(const DaemonReply& reply, bool json, bool /*prompt*/,
                                            std::FILE* out) {
  auto rendered = render_command_output(reply, json);
  if (!rendered) return fail(std::move(rendered).error());
  if (!write_all(out, *rendered)) return fail(output_error());
  return {};
}

void print_cli_error(const CliError& error, bool json, bool /*prompt*/, std::FILE* err) {
  write_all(err, render_cli_error(error, json));
}

}  // namespace brackwen::cli
