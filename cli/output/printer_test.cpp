/*
 * Checks the exact bytes printed for results and errors, the escaping of the JSON writer, and the
 * redaction of errors, JSON values and replies. The two table tests run rows of input, json flag
 * and expected string through the render functions, with SCOPED_TRACE naming the row that fails.
 * These work on strings without a stream; a separate test writes to a real pipe whose reader is
 * closed.
 */
#include "cli/output/printer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "cli/output/json_text.h"
#include "cli/output/redaction.h"

namespace brackwen::cli {
namespace {

// Uses EXPECT_TRUE because the ASSERT macros need a function that returns void. The error code is
// read only when the check fails, and the empty string then lets the table go on to its next row.
std::string render(const DaemonReply& reply, bool json) {
  auto out = render_command_output(reply, json);
  EXPECT_TRUE(out.ok()) << out.error().code;
  return out.ok() ? *out : "";
}

TEST(CommandOutput, Table) {
  struct Case {
    const char* name;
    DaemonReply reply;
    bool json;
    std::string expected;
  };
  // The keys arrive as b then a so that sorting shows. In the raw literal \t and \r are JSON
  // escapes, which the parser turns into real control characters.
  const Json mixed = Json::parse(R"({"b":1,"a":"x\ty\rz"})");
  // Puts a null and an empty array inside an object: a null member prints as null, while only a
  // top-level null prints as OK.
  const Json nested = Json::parse(R"({"o":{"k":[1,true]},"e":[],"n":null})");
  // In the row for DEL and C1, c2 9b is U+009B and gets escaped, but c2 a0 is U+00A0, one past the
  // C1 range, and must come through as raw bytes.
  const Case cases[] = {
      {.name = "null plain", .reply = Json(), .json = false, .expected = "OK\n"},
      {.name = "null json", .reply = Json(), .json = true, .expected = "null\n"},
      {.name = "object in key order, controls blanked",
       .reply = mixed,
       .json = false,
       .expected = "a: x y z\nb: 1\n"},
      {.name = "object json sorted",
       .reply = mixed,
       .json = true,
       .expected = "{\"a\":\"x\\ty\\rz\",\"b\":1}\n"},
      {.name = "nested values compact, one line per member",
       .reply = nested,
       .json = false,
       .expected = "e: []\nn: null\no: {\"k\":[1,true]}\n"},
      {.name = "top-level string", .reply = Json("q\""), .json = false, .expected = "\"q\\\"\"\n"},
      {.name = "top-level array",
       .reply = Json::parse("[1,2]"),
       .json = false,
       .expected = "[1,2]\n"},
      {.name = "empty object", .reply = Json::object(), .json = false, .expected = ""},
      {.name = "text unchanged without a line feed",
       .reply = ReplyText{"a\tb"},
       .json = false,
       .expected = "a\tb"},
      {.name = "text unchanged under --json",
       .reply = ReplyText{"a"},
       .json = true,
       .expected = "a"},
      {.name = "DEL and C1 escaped in JSON",
       .reply = Json("\x7f\xc2\x9b\xc2\xa0"),
       .json = true,
       .expected = "\"\\u007f\\u009b\xc2\xa0\"\n"},
      {.name = "C1 blanked in plain values",
       .reply = Json::parse("{\"k\":\"a\\u009bb\"}"),
       .json = false,
       .expected = "k: a b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.reply, c.json), c.expected);
  }
  // Failures are checked outside the table because render expects success.
  auto bytes = render_command_output(ReplyBytes{"x"}, false);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().code, "invalid_response");
  // The byte ff cannot occur in UTF-8, so the JSON writer returns nothing and the renderer reports
  // an output error.
  auto bad_utf8 = render_command_output(Json("\xff"), true);
  ASSERT_FALSE(bad_utf8.ok());
  EXPECT_EQ(bad_utf8.error().code, "output_error");
}

TEST(JsonText, EscapedControlsReadBackUnchanged) {
  // The values sit at the edges of the escaped ranges: U+007F is DEL, U+009F is the last C1
  // control, and U+00A0 is the first character after it, written unescaped.
  const Json value = Json::parse("{\"s\":\"\\u0001\\u007f\\u0085\\u009f\\u00a0\"}");
  auto written = write_json_compact(value);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, "{\"s\":\"\\u0001\\u007f\\u0085\\u009f\xc2\xa0\"}");
  // Escaping may change the spelling but not the value, so parsing the output must give back an
  // equal object.
  EXPECT_EQ(Json::parse(*written), value);
}

CliError full_error() {
  CliError e = new_cli_error(7, "request_unconfirmed", "Check first.");
  // The repeated ensure_details calls must keep what earlier ones set, since the expected outputs
  // hold all three values.
  e.ensure_details().request_id = "req-1";
  e.ensure_details().connection_id = "agtc_0123456789abcdef0123456789abcdef";
  e.ensure_details().idempotency_key = "key-1";
  return e;
}

TEST(ErrorPrinter, Table) {
  CliError prompt = new_cli_error(4, "forbidden", "No.");
  // Cleaning turns the CR into a blank and keeps both line feeds; the printer then cuts these and
  // adds one, which gives "Denied. \n".
  prompt.prompt_text = "Denied.\r\n\n";
  CliError only_lf = new_cli_error(4, "forbidden", "No.");
  only_lf.prompt_text = "\n\n";
  // ESC becomes a blank but the printable [31m after it stays, and the two bytes c2 9b together
  // become one blank. The line feed in the code is blanked as well, so the error stays on one
  // line.
  CliError control = new_cli_error(1, "bad\ncode", "line\x1b[31m\xc2\x9bred");
  CliError with_diag = new_cli_error(1, "x", "y");
  // The same error is rendered in both forms: the diagnostic must be absent from the text and
  // present in the JSON.
  with_diag.ensure_details().diagnostic = Json::parse(R"({"stage":"s"})");
  struct Case {
    const char* name;
    CliError error;
    bool json;
    std::string expected;
  };
  const Case cases[] = {
      {.name = "all details as text",
       .error = full_error(),
       .json = false,
       .expected =
           "request_unconfirmed: Check first. (Agent connection: "
           "agtc_0123456789abcdef0123456789abcdef) (same request only: --idempotency-key=key-1) "
           "(request ID: req-1)\n"},
      {.name = "no details",
       .error = new_cli_error(2, "invalid_usage", "Bad."),
       .json = false,
       .expected = "invalid_usage: Bad.\n"},
      {.name = "all details as JSON",
       .error = full_error(),
       .json = true,
       .expected =
           R"({"error":{"code":"request_unconfirmed","connection_id":"agtc_0123456789abcdef0123456789abcdef","idempotency_key":"key-1","message":"Check first.","request_id":"req-1"}})"
           "\n"},
      {.name = "prompt text with trailing line feeds",
       .error = prompt,
       .json = false,
       .expected = "Denied. \n"},
      {.name = "prompt text of line feeds only", .error = only_lf, .json = false, .expected = "\n"},
      {.name = "prompt text is not printed as JSON",
       .error = prompt,
       .json = true,
       .expected = R"({"error":{"code":"forbidden","message":"No."}})"
                   "\n"},
      {.name = "control characters cleaned",
       .error = control,
       .json = false,
       .expected = "bad code: line [31m red\n"},
      {.name = "diagnostic only in JSON", .error = with_diag, .json = false, .expected = "x: y\n"},
      {.name = "diagnostic in JSON",
       .error = with_diag,
       .json = true,
       .expected = R"({"error":{"code":"x","diagnostic":{"stage":"s"},"message":"y"}})"
                   "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_cli_error(c.error, c.json), c.expected);
  }
}

TEST(CommandOutput, ClosedStandardOutputIsAnOutputError) {
  // As tolve itself does: a closed reader is a write error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // The stream takes over the write end, so fclose below closes that descriptor too.
  std::FILE* out = ::fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  // The rendered "a: 1\n" fits in the stdio buffer, so it is the flush inside the writer that
  // meets the closed pipe.
  auto written = write_command_output(Json::object({{"a", 1}}), false, false, out);
  // Closed before the assertions, because a failing ASSERT_FALSE returns from the test at once.
  std::fclose(out);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().code, "output_error");
  EXPECT_EQ(written.error().message, "Could not write command output.");
  EXPECT_EQ(written.error().exit_status, 1);
}

TEST(Redaction, ErrorTexts) {
  const std::string secret = "tvh1_SECRET";
  // The secret occurs twice to show that replacement does not stop at the first match. The final
  // CR and LF both become blanks in a message, hence the two trailing blanks expected below.
  CliError e = new_cli_error(3, "unauthorized", "Token " + secret + " and " + secret + "\r\n");
  e.prompt_text = "bad " + secret + "\r\n";
  e.ensure_details().request_id = "r-" + secret;
  e.ensure_details().idempotency_key = "key";
  redact_cli_error(e, secret);
  EXPECT_EQ(e.message, "Token [redacted] and [redacted]  ");
  EXPECT_EQ(e.prompt_text, "bad [redacted] \n");
  EXPECT_EQ(e.details->request_id, "r-[redacted]");
  EXPECT_EQ(e.details->idempotency_key, "key");
  CliError plain = new_cli_error(1, "c", "tab\there");
  redact_cli_error(plain, std::nullopt);
  EXPECT_EQ(plain.message, "tab here");
  // After the match at 0 the search goes on at 2, where only "a" is left; the overlapping match at
  // 1 is not considered.
  EXPECT_EQ(redact_text("aaa", "aa", LineBreaks::kKeep), "[redacted]a");
}

TEST(Redaction, JsonValues) {
  const std::string secret = "tvh1_SECRET";
  // Token and PASSWORD test that key names match in any case, also in a nested object. The key
  // x-tvh1_SECRET goes because it contains the secret, although its value is a harmless number.
  Json value = Json::parse(R"({"Token":"x","inner":{"PASSWORD":"p","keep":"has tvh1_SECRET"},
      "list":["tvh1_SECRET","b"],"x-tvh1_SECRET":1,"device_code":"d","n":5})");
  redact_json_value(value, secret);
  EXPECT_EQ(value, Json::parse(R"({"inner":{"keep":"has [redacted]"},"list":["[redacted]","b"],
      "n":5})"));
  // In a text reply the TAB and LF stay, while the CR and the final ESC become blanks.
  DaemonReply text = ReplyText{"a\tb\r\n" + secret + "\x1b"};
  redact_reply_body(text, secret);
  EXPECT_EQ(std::get<ReplyText>(text).text, "a\tb \n[redacted] ");
  // Raw bytes must come back unchanged even when they hold the secret, since the command that
  // asked for them still has to parse them.
  DaemonReply bytes = ReplyBytes{secret};
  redact_reply_body(bytes, secret);
  EXPECT_EQ(std::get<ReplyBytes>(bytes).bytes, secret);
}

}  // namespace
}  // namespace brackwen::cli
