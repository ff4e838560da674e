#include "cli/output/cli_error.h"

#include <gtest/gtest.h>

namespace brackwen::cli {
namespace {

TEST(BuildApiError, Table) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::optional<std::string_view> header_code;
    std::optional<std::string_view> header_request_id;
    std::string body;
    bool snapshot;
    const char* code;
    const char* message;
    int exit_status;
    std::optional<std::string> request_id;
  };
  const std::string not_found = R"({"error":{"code":"not_found","message":"No such Topic."}})";
  const std::string both = R"({"error":{"code":"body_code","message":"m","request_id":"body-r"}})";
  const Case cases[] = {
      {"404 with a body", 404, {}, {}, not_found, false, "not_found", "No such Topic.", 5, {}},
      {"503 empty", 503, {}, {}, "", false, "http_error", "The Daemon returned HTTP 503.", 7, {}},
      {"418 empty", 418, {}, {}, "", false, "http_error", "The Daemon returned HTTP 418.", 1, {}},
      {"302 empty", 302, {}, {}, "", false, "http_error", "The Daemon returned HTTP 302.", 1, {}},
      {"409 cursor_expired",
       409,
       "cursor_expired",
       {},
       "",
       false,
       "cursor_expired",
       "The Daemon returned HTTP 409.",
       9,
       {}},
      {"400 approval_required",
       400,
       "approval_required",
       {},
       "",
       false,
       "approval_required",
       "The Daemon returned HTTP 400.",
       8,
       {}},
      {"500 confirmation_required",
       500,
       "confirmation_required",
       {},
       "",
       false,
       "confirmation_required",
       "The Daemon returned HTTP 500.",
       8,
       {}},
      {"412", 412, {}, {}, "", false, "http_error", "The Daemon returned HTTP 412.", 6, {}},
      {"422", 422, {}, {}, "", false, "http_error", "The Daemon returned HTTP 422.", 2, {}},
      {"429", 429, {}, {}, "", false, "http_error", "The Daemon returned HTTP 429.", 7, {}},
      {"599", 599, {}, {}, "", false, "http_error", "The Daemon returned HTTP 599.", 7, {}},
      {"600", 600, {}, {}, "", false, "http_error", "The Daemon returned HTTP 600.", 1, {}},
      {"401", 401, {}, {}, "", false, "http_error", "The Daemon returned HTTP 401.", 3, {}},
      {"403", 403, {}, {}, "", false, "http_error", "The Daemon returned HTTP 403.", 4, {}},
      {"empty body code falls back to the header",
       400,
       "hdr",
       {},
       R"({"error":{"code":"","message":""}})",
       false,
       "hdr",
       "The Daemon returned HTTP 400.",
       2,
       {}},
      {"body code wins on a plain read",
       404,
       "hdr",
       {},
       both,
       false,
       "body_code",
       "m",
       5,
       "body-r"},
      {"header code wins on a cached read", 404, "hdr", {}, both, true, "hdr", "m", 5, "body-r"},
      {"header request id when the body has none",
       404,
       {},
       "hdr-r",
       not_found,
       false,
       "not_found",
       "No such Topic.",
       5,
       "hdr-r"},
      {"body not JSON",
       404,
       {},
       {},
       "<html>",
       false,
       "http_error",
       "The Daemon returned HTTP 404.",
       5,
       {}},
      {"error member a string",
       404,
       {},
       {},
       R"({"error":"not_found"})",
       false,
       "http_error",
       "The Daemon returned HTTP 404.",
       5,
       {}},
      {"code not a string",
       404,
       {},
       {},
       R"({"error":{"code":5}})",
       false,
       "http_error",
       "The Daemon returned HTTP 404.",
       5,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliError e = build_api_error(c.status, c.header_code, c.header_request_id, c.body, c.snapshot);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.exit_status, c.exit_status);
    EXPECT_EQ(e.http_status, c.status);
    if (c.request_id) {
      ASSERT_TRUE(e.details.has_value());
      EXPECT_EQ(e.details->request_id, c.request_id);
    } else {
      EXPECT_FALSE(e.details.has_value());
    }
  }
}

TEST(AttachDetails, ConnectionIdAndIdempotencyKey) {
  const std::string good = "agtc_0123456789abcdef0123456789abcdef";
  const std::pair<std::string, bool> ids[] = {
      {good, true},
      {"agtc_0123456789ABCDEF0123456789abcdef", false},
      {"agtc_0123456789abcdef0123456789abcde", false},
      {"usr_0123456789abcdef0123456789abcdef", false},
  };
  for (const auto& [id, stored] : ids) {
    CliError e = new_cli_error(6, "agent_credential_unavailable", "m");
    attach_connection_id(e, R"({"error":{"connection_id":")" + id + "\"}}");
    EXPECT_EQ(e.details.has_value() && e.details->connection_id == id, stored) << id;
  }
  CliError usage = new_cli_error(2, "invalid_usage", "m");
  attach_unconfirmed_idempotency_key(usage, "k");
  EXPECT_FALSE(usage.details.has_value());
  CliError unconfirmed = request_unconfirmed_error();
  attach_unconfirmed_idempotency_key(unconfirmed, "k");
  EXPECT_EQ(unconfirmed.details->idempotency_key, "k");
}

}  // namespace
}  // namespace brackwen::cli
