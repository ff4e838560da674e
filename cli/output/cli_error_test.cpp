/*
 * Checks how a Daemon reply becomes an error and which details may be attached to it later. The
 * first test runs a table of replies through build_api_error and compares code, message, exit
 * status and request id. The second covers the form check on connection ids and the exit status
 * needed for an idempotency key. Both also check that details stay absent when there is nothing to
 * store.
 */
#include "cli/output/cli_error.h"

#include <gtest/gtest.h>

namespace brackwen::cli {
namespace {

TEST(BuildApiError, Table) {
  // One reply and the error expected from it. The fields up to snapshot are the arguments of
  // build_api_error, and the rest are compared with its result.
  struct Case {
    const char* name;
    std::uint16_t status;
    // An absent header is an unset optional, which differs from a header that is present but
    // empty.
    std::optional<std::string_view> header_code;
    std::optional<std::string_view> header_request_id;
    std::string body;
    bool snapshot;
    const char* code;
    const char* message;
    int exit_status;
    // Unset means more than a missing request id: the error must then have no details at all.
    std::optional<std::string> request_id;
  };
  // Has no request id, so the same body serves both for the plain 404 and for the case where the
  // header supplies the id.
  const std::string not_found = R"({"error":{"code":"not_found","message":"No such Topic."}})";
  // Its code differs from the "hdr" used in the headers, so the result shows which source won.
  const std::string both = R"({"error":{"code":"body_code","message":"m","request_id":"body-r"}})";
  // The first cases fix the exit status for each kind of HTTP status, with 599 and 600 on both
  // sides of the 5xx limit. Three of them pair a special code with a status that alone would give
  // another result: 409 would exit with 6, 400 with 2 and 500 with 7. The later cases settle which
  // source wins, and the last three give bodies that are not JSON or have a member of the wrong
  // type, which must fall back to the default code and message.
  const Case cases[] = {
      {.name = "404 with a body",
       .status = 404,
       .header_code = {},
       .header_request_id = {},
       .body = not_found,
       .snapshot = false,
       .code = "not_found",
       .message = "No such Topic.",
       .exit_status = 5,
       .request_id = {}},
      {.name = "503 empty",
       .status = 503,
       .header_code = {},
       .header_request_id = {},
       .body = "",
       .snapshot = false,
       .code = "http_error",
       .message = "The Daemon returned HTTP 503.",
       .exit_status = 7,
       .request_id = {}},
      {.name = "418 empty",
       .status = 418,
       .header_code = {},
       .header_request_id = {},
       .body = "",
       .snapshot = false,
       .code = "http_error",
       .message = "The Daemon returned HTTP 418.",
       .exit_status = 1,
       .request_id = {}},
      {.name = "302 empty",
       .status = 302,
       .header_code = {},
       .header_request_id = {},
       .body = "",
       .snapshot = false,
       .code = "http_error",
       .message = "The Daemon returned HTTP 302.",
       .exit_status = 1,
       .request_id = {}},
      {.name = "409 cursor_expired",
       .status = 409,
       .header_code = "cursor_expired",
       .header_request_id = {},
       .body = "",
       .snapshot = false,
       .code = "cursor_expired",
       .message = "The Daemon returned HTTP 409.",
       .exit_status = 9,
       .request_id = {}},
      {.name = "400 approval_required",
       .status = 400,
       .header_code = "approval_required",
       .header_request_id = {},
       .body = "",
       .snapshot = false,
       .code = "approval_required",
       .message = "The Daemon returned HTTP 400.",
       .exit_status = 8,
       .request_id = {}},
      {.name = "500 confirmation_required",
       .status = 500,
       .header_code = "confirmation_required",
       .header_request_id = {},
       .body = "",
       .snapshot = false,
       .code = "confirmation_required",
       .message = "The Daemon returned HTTP 500.",
       .exit_status = 8,
       .request_id = {}},
      {.name = "412",
       .status = 412,
       .header_code = {},
       .header_request_id = {},
       .body = "",
       .snapshot = false,
       .code = "http_error",
       .message = "The Daemon returned HTTP 412.",
       .exit_status = 6,
       .request_id = {}},
      {.name = "422",
       .status = 422,
       .header_code = {},
       .header_request_id = {},
       .body = "",
       .snapshot = false,
       .code = "http_error",
       .message = "The Daemon returned HTTP 422.",
       .exit_status = 2,
       .request_id = {}},
      {.name = "429",
       .status = 429,
       .header_code = {},
       .header_request_id = {},
       .body = "",
       .snapshot = false,
       .code = "http_error",
       .message = "The Daemon returned HTTP 429.",
       .exit_status = 7,
       .request_id = {}},
      {.name = "599",
       .status = 599,
       .header_code = {},
       .header_request_id = {},
       .body = "",
       .snapshot = false,
       .code = "http_error",
       .message = "The Daemon returned HTTP 599.",
       .exit_status = 7,
       .request_id = {}},
      {.name = "600",
       .status = 600,
       .header_code = {},
       .header_request_id = {},
       .body = "",
       .snapshot = false,
       .code = "http_error",
       .message = "The Daemon returned HTTP 600.",
       .exit_status = 1,
       .request_id = {}},
      {.name = "401",
       .status = 401,
       .header_code = {},
       .header_request_id = {},
       .body = "",
       .snapshot = false,
       .code = "http_error",
       .message = "The Daemon returned HTTP 401.",
       .exit_status = 3,
       .request_id = {}},
      {.name = "403",
       .status = 403,
       .header_code = {},
       .header_request_id = {},
       .body = "",
       .snapshot = false,
       .code = "http_error",
       .message = "The Daemon returned HTTP 403.",
       .exit_status = 4,
       .request_id = {}},
      {.name = "empty body code falls back to the header",
       .status = 400,
       .header_code = "hdr",
       .header_request_id = {},
       .body = R"({"error":{"code":"","message":""}})",
       .snapshot = false,
       .code = "hdr",
       .message = "The Daemon returned HTTP 400.",
       .exit_status = 2,
       .request_id = {}},
      {.name = "body code wins on a plain read",
       .status = 404,
       .header_code = "hdr",
       .header_request_id = {},
       .body = both,
       .snapshot = false,
       .code = "body_code",
       .message = "m",
       .exit_status = 5,
       .request_id = "body-r"},
      {.name = "header code wins on a cached read",
       .status = 404,
       .header_code = "hdr",
       .header_request_id = {},
       .body = both,
       .snapshot = true,
       .code = "hdr",
       .message = "m",
       .exit_status = 5,
       .request_id = "body-r"},
      {.name = "header request id when the body has none",
       .status = 404,
       .header_code = {},
       .header_request_id = "hdr-r",
       .body = not_found,
       .snapshot = false,
       .code = "not_found",
       .message = "No such Topic.",
       .exit_status = 5,
       .request_id = "hdr-r"},
      {.name = "body not JSON",
       .status = 404,
       .header_code = {},
       .header_request_id = {},
       .body = "<html>",
       .snapshot = false,
       .code = "http_error",
       .message = "The Daemon returned HTTP 404.",
       .exit_status = 5,
       .request_id = {}},
      {.name = "error member a string",
       .status = 404,
       .header_code = {},
       .header_request_id = {},
       .body = R"({"error":"not_found"})",
       .snapshot = false,
       .code = "http_error",
       .message = "The Daemon returned HTTP 404.",
       .exit_status = 5,
       .request_id = {}},
      {.name = "code not a string",
       .status = 404,
       .header_code = {},
       .header_request_id = {},
       .body = R"({"error":{"code":5}})",
       .snapshot = false,
       .code = "http_error",
       .message = "The Daemon returned HTTP 404.",
       .exit_status = 5,
       .request_id = {}},
  };
  for (const Case& c : cases) {
    // Names the case in any failure below, since the checks share the same lines for the whole
    // table.
    SCOPED_TRACE(c.name);
    CliError e = build_api_error(c.status, c.header_code, c.header_request_id, c.body, c.snapshot);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.exit_status, c.exit_status);
    // The status is kept as received, even where several statuses share one exit status.
    EXPECT_EQ(e.http_status, c.status);
    if (c.request_id) {
      // Stops the test here when details are missing, as the next line reads through them.
      ASSERT_TRUE(e.details.has_value());
      EXPECT_EQ(e.details->request_id, c.request_id);
    } else {
      // Guards against creating empty details for a reply that has no request id.
      EXPECT_FALSE(e.details.has_value());
    }
  }
}

TEST(AttachDetails, ConnectionIdAndIdempotencyKey) {
  // The prefix followed by 32 lower-case hex digits, the one form that is stored.
  const std::string good = "agtc_0123456789abcdef0123456789abcdef";
  // Each rejected id breaks one rule: upper-case digits, 31 digits instead of 32, and a prefix of
  // another kind of id.
  const std::pair<std::string, bool> ids[] = {
      {good, true},
      {"agtc_0123456789ABCDEF0123456789abcdef", false},
      {"agtc_0123456789abcdef0123456789abcde", false},
      {"usr_0123456789abcdef0123456789abcdef", false},
  };
  for (const auto& [id, stored] : ids) {
    CliError e = new_cli_error(6, "agent_credential_unavailable", "m");
    // The id is set into the JSON text by hand, which works because none of these ids needs
    // escaping.
    attach_connection_id(e, R"({"error":{"connection_id":")" + id + "\"}}");
    // has_value is tested first, because a rejected id leaves the details unset and they must not
    // be read.
    EXPECT_EQ(e.details.has_value() && e.details->connection_id == id, stored) << id;
  }
  // Exit status 2 means the request itself was wrong, so no key is offered and no details appear.
  CliError usage = new_cli_error(2, "invalid_usage", "m");
  attach_unconfirmed_idempotency_key(usage, "k");
  EXPECT_FALSE(usage.details.has_value());
  // Starts from the real fixed error and not a made-up one, so the test also fails if that error
  // stops exiting with 7.
  CliError unconfirmed = request_unconfirmed_error();
  attach_unconfirmed_idempotency_key(unconfirmed, "k");
  EXPECT_EQ(unconfirmed.details->idempotency_key, "k");
}

}  // namespace
}  // namespace brackwen::cli
