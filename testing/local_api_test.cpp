// The local API's checks, in their order, as a client meets them over the
// Daemon's socket: which refusal each request gets, and the headers every
// answer carries.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "build_config.h"
#include "testing/daemon_process.h"

namespace brackwen::testing {
namespace local_api_test {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The prefix decides which actor the Daemon sees: wake answers "human" for this token and "agent"
// for kAgentToken. The rest is plain letters, because a credential holding a dot or a control byte
// is refused with 401.
const std::string kHumanToken = std::string(build::kHumanTokenPrefix) + "localApiHuman";
const std::string kAgentToken = std::string(build::kAgentTokenPrefix) + "localApiAgent";
// Rows that leave this header out do so on purpose: a route that needs the API base then answers
// invalid_config, which shows that the request got past the checks before it.
const std::pair<std::string, std::string> kBase{"x-brackwen-api-base", "https://api.tolve.example"};
const std::pair<std::string, std::string> kHuman{"authorization", "Bearer " + kHumanToken};
const std::pair<std::string, std::string> kAgent{"authorization", "Bearer " + kAgentToken};

// The value is sent exactly as given, so rows can try another case ("Human") or a trailing control
// byte; both must give actor_mismatch.
std::pair<std::string, std::string> expect_actor(std::string value) {
  return {"x-brackwen-expect-actor", std::move(value)};
}
// With this header a GET below /v1/ is answered locally instead of being passed on. Only the exact
// value "snapshot" gets as far as the cached read; "live", "SNAPSHOT" and "snapshot" followed by
// 0x01 give 404.
std::pair<std::string, std::string> local_read(std::string value) {
  return {"x-brackwen-local-read", std::move(value)};
}

// One request and what its answer must look like. A nonzero status with a code is a refusal, a
// nonzero status with an empty code is a success, and status 0 comes from passes().
struct Row {
  const char* what;
  HttpCall call;
  // The answer's status and error code. Status 0: the request passes the
  // check that would refuse it with `code` (it may still fail later on, in
  // a route that is not part of these checks).
  int status;
  // For a refusal this must appear both in the error header and in the JSON body. With status 0 it
  // is the one code that must not come back.
  std::string code;
  // Compared with the whole optional header, so leaving it out demands that the actor header is
  // absent, as for the plain info request.
  std::optional<std::string> actor = std::nullopt;  // for answers that are not errors
};

// An absent body and an empty one are different requests here: wake without a body and wake with
// "" (content-length 0) are separate rows. The client's own host header stays on, which is how the
// "host twice" row gets its second one.
HttpCall call(std::string method, std::string target, Headers headers = {},
              std::optional<std::string> body = std::nullopt) {
  HttpCall c;
  c.method = std::move(method);
  c.target = std::move(target);
  c.headers = std::move(headers);
  c.body = std::move(body);
  return c;
}

// Turns off the host header the client would add. The row then sends none at all, or exactly the
// one it lists in its headers, such as "localhost".
HttpCall without_host(HttpCall c) {
  c.add_host = false;
  return c;
}

// For requests that call() cannot express, such as chunked framing or a content-length with no
// body behind it. The row must spell out the host line and the closing blank line itself. Only the
// bytes are set, and the test looks at `method` to recognise HEAD, so a HEAD row belongs in
// call().
HttpCall raw(std::string bytes) {
  HttpCall c;
  c.raw = std::move(bytes);
  return c;
}

// `code` names the refusal that must not happen. Any other answer satisfies the row, a success as
// well as an error with a different code, so choose the code of the check under test and not one
// the route may give later for its own reasons.
Row passes(const char* what, HttpCall c, std::string code) {
  return Row{what, std::move(c), 0, std::move(code)};
}

// Where a request breaks more than one rule, its code shows which check comes first. Agents PUT
// announcing 100000001 bytes gives 400 with a credential but 401 without one, so the credential is
// checked before the body size. Both rows send no body bytes at all, so the answer must come from
// the headers alone. A new row should break only the rule it is about, unless it is meant to pin
// the order of two checks.
std::vector<Row> check_order_table() {
  // These three lines are for the raw rows, where the client adds nothing. Each ends in CRLF so
  // they can be joined in sequence; the row supplies the request line before them and the empty
  // line after them.
  const std::string host = std::string("host: ") + build::kLocalHost + "\r\n";
  // Kept apart from the base line so that one raw row can leave out the credential alone and
  // change nothing else.
  const std::string auth_line = "authorization: Bearer " + kHumanToken + "\r\n";
  const std::string base_line = "x-brackwen-api-base: https://api.tolve.example\r\n";
  // Some rows differ from a neighbour in one detail. An empty chunked body on wake is refused
  // while content-length 0 is accepted, so the framing counts and not the length. The key
  // "%66ormat" is refused like "format", since 0x66 is the letter f, whereas "formats" is a
  // different key and passes. A row that leaves out its last member expects no actor header.
  return {
      // Target form.
      {"absolute-form target", call("GET", "http://tolve.local/local/v1/info"), 400,
       "invalid_request"},
      {"absolute-form target, remote path",
       call("GET", "https://api.tolve.example/v1/topics", {kBase, kHuman}), 400, "invalid_request"},
      // Host: present once, exactly the local host name.
      {"no host", without_host(call("GET", "/local/v1/info")), 400, "invalid_request"},
      {"host twice", call("GET", "/local/v1/info", {{"host", build::kLocalHost}}), 400,
       "invalid_request"},
      {"host in upper case", without_host(call("GET", "/local/v1/info", {{"host", "TOLVE.LOCAL"}})),
       400, "invalid_request"},
      {"host with a port",
       without_host(
           call("GET", "/local/v1/info", {{"host", std::string(build::kLocalHost) + ":80"}})),
       400, "invalid_request"},
      {"other host", without_host(call("GET", "/local/v1/info", {{"host", "localhost"}})), 400,
       "invalid_request"},
      // Canonical paths, checked before any credential.
      {"root path", call("GET", "/", {kBase, kHuman}), 400, "invalid_request"},
      {"doubled slash", call("GET", "//v1/x", {kBase, kHuman}), 400, "invalid_request"},
      {"trailing slash", call("GET", "/v1/topics/", {kBase, kHuman}), 400, "invalid_request"},
      {"dot segment", call("GET", "/v1/./x", {kBase, kHuman}), 400, "invalid_request"},
      {"encoded slash", call("GET", "/v1/a%2Fb", {kBase, kHuman}), 400, "invalid_request"},
      {"encoded letter", call("GET", "/v1/%41", {kBase, kHuman}), 400, "invalid_request"},
      {"broken escape", call("GET", "/v1/%zz", {kBase, kHuman}), 400, "invalid_request"},
      {"encoded blank passes the path check", call("GET", "/v1/a%20b", {kHuman}), 400,
       "invalid_config"},
      // Bodies on local routes.
      {"info with a body", call("GET", "/local/v1/info", {}, "hello"), 400, "invalid_request"},
      {"wake with an empty chunked body",
       raw("POST /local/v1/wake HTTP/1.1\r\n" + host + base_line + auth_line +
           "transfer-encoding: chunked\r\nconnection: close\r\n\r\n0\r\n\r\n"),
       400, "invalid_request"},
      {"wake with content-length 0", call("POST", "/local/v1/wake", {kBase, kHuman}, ""), 204, "",
       "human"},
      {"model check with a body", call("POST", "/local/v1/model/check", {kBase, kHuman}, "{}"), 400,
       "invalid_request"},
      {"Agents POST with a body", call("POST", "/local/v1/agents/x/hide", {kBase, kHuman}, "{}"),
       400, "invalid_request"},
      {"local read with a body",
       call("GET", "/v1/topics", {kBase, kHuman, local_read("snapshot")}, "x"), 400,
       "invalid_request"},
      passes("Agents PUT may carry a body",
             call("PUT", "/local/v1/agents/x", {kBase, kHuman}, "{}"), "invalid_request"),
      passes("model catalog may carry a body",
             call("POST", "/local/v1/model/catalog", {kBase, kHuman}, "{}"), "invalid_request"),
      passes("managed Agents POST may carry a body",
             call("POST", "/local/v1/managed-agents/create", {kBase, kHuman}, "{}"),
             "invalid_request"),
      {"Agents PUT with a body over the limit",
       raw("PUT /local/v1/agents/x HTTP/1.1\r\n" + host + base_line + auth_line +
           "content-length: 100000001\r\nconnection: close\r\n\r\n"),
       400, "invalid_request"},
      {"Agents PUT without a credential is refused before its body is read",
       raw("PUT /local/v1/agents/x HTTP/1.1\r\n" + host + base_line +
           "content-length: 100000001\r\nconnection: close\r\n\r\n"),
       401, "unauthorized"},
      {"remote path may carry a body", call("POST", "/v1/topics", {kHuman}, "{}"), 400,
       "invalid_config"},
      // Info needs nothing but the host; with a query it is no longer info.
      {"info", call("GET", "/local/v1/info"), 200, ""},
      {"info with a query", call("GET", "/local/v1/info?x=1", {kBase, kHuman}), 404, "not_found"},
      {"info by HEAD is not info", call("HEAD", "/local/v1/info"), 400, "invalid_config"},
      // Runtime and bindings refuse any authorization header.
      {"runtime with a credential", call("GET", "/local/v1/runtime", {kBase, kHuman}), 403,
       "local_operator_required"},
      {"bindings with an empty authorization",
       raw("GET /local/v1/bindings HTTP/1.1\r\n" + host +
           "authorization:\r\nconnection: close\r\n\r\n"),
       403, "local_operator_required"},
      {"runtime with a query and a credential", call("GET", "/local/v1/runtime?x", {kHuman}), 403,
       "local_operator_required"},
      passes("runtime without a credential or API base", call("GET", "/local/v1/runtime"),
             "invalid_config"),
      // Model routes.
      {"model with a query", call("GET", "/local/v1/model?x", {kBase, kHuman}), 400,
       "invalid_request"},
      {"model GET expecting an actor without a credential",
       call("GET", "/local/v1/model", {expect_actor("human")}), 403, "actor_mismatch"},
      passes("model GET without a credential or API base", call("GET", "/local/v1/model"),
             "invalid_config"),
      {"model PUT without a credential", call("PUT", "/local/v1/model", {kBase}, "{}"), 401,
       "unauthorized"},
      {"model check without a credential", call("POST", "/local/v1/model/check", {kBase}), 401,
       "unauthorized"},
      {"model GET with a credential needs the API base", call("GET", "/local/v1/model", {kHuman}),
       400, "invalid_config"},
      // The API origin.
      {"no API base", call("POST", "/local/v1/wake", {kHuman}), 400, "invalid_config"},
      {"API base not a URL",
       call("POST", "/local/v1/wake", {{"x-brackwen-api-base", "api.tolve.example"}, kHuman}), 400,
       "invalid_config"},
      {"API base with a query",
       call("GET", "/v1/topics", {{"x-brackwen-api-base", "https://api.tolve.example/?x"}}), 400,
       "invalid_config"},
      {"API base over plain HTTP off loopback",
       call("GET", "/v1/topics", {{"x-brackwen-api-base", "http://api.tolve.example"}}), 400,
       "invalid_config"},
      {"API base twice", call("POST", "/local/v1/wake", {kBase, kBase, kHuman}), 400,
       "invalid_config"},
      // The credential.
      {"authorization without a blank",
       call("POST", "/local/v1/wake", {kBase, {"authorization", "Bearer"}}), 401, "unauthorized"},
      {"authorization with another scheme",
       call("POST", "/local/v1/wake", {kBase, {"authorization", "Basic " + kHumanToken}}), 401,
       "unauthorized"},
      {"credential of the prefix alone",
       call("POST", "/local/v1/wake",
            {kBase, {"authorization", std::string("Bearer ") + build::kHumanTokenPrefix}}),
       401, "unauthorized"},
      {"credential with a dot",
       call("POST", "/local/v1/wake", {kBase, {"authorization", "Bearer " + kHumanToken + ".x"}}),
       401, "unauthorized"},
      {"credential of no known kind",
       call("POST", "/local/v1/wake", {kBase, {"authorization", "Bearer xxxx_abc"}}), 401,
       "unauthorized"},
      {"two blanks after the scheme",
       call("POST", "/local/v1/wake", {kBase, {"authorization", "Bearer  " + kHumanToken}}), 401,
       "unauthorized"},
      {"authorization twice", call("POST", "/local/v1/wake", {kBase, kHuman, kHuman}), 401,
       "unauthorized"},
      {"bad credential on a remote path",
       call("GET", "/v1/topics", {kBase, {"authorization", "x"}}), 401, "unauthorized"},
      {"scheme in lower case",
       call("POST", "/local/v1/wake", {kBase, {"authorization", "bearer " + kHumanToken}}), 204, "",
       "human"},
      {"scheme in upper case",
       call("POST", "/local/v1/wake", {kBase, {"authorization", "BEARER " + kHumanToken}}), 204, "",
       "human"},
      // The expected actor.
      {"expected actor matches",
       call("POST", "/local/v1/wake", {kBase, kHuman, expect_actor("human")}), 204, "", "human"},
      {"expected Agent matches",
       call("POST", "/local/v1/wake", {kBase, kAgent, expect_actor("agent")}), 204, "", "agent"},
      {"expected human, Agent credential",
       call("POST", "/local/v1/wake", {kBase, kAgent, expect_actor("human")}), 403,
       "actor_mismatch"},
      {"expected actor compared with case",
       call("POST", "/local/v1/wake", {kBase, kHuman, expect_actor("Human")}), 403,
       "actor_mismatch"},
      {"expected actor on a proxied path without a credential",
       call("GET", "/v1/topics", {kBase, expect_actor("human")}), 403, "actor_mismatch"},
      {"expected actor twice",
       call("POST", "/local/v1/wake",
            {kBase, kHuman, expect_actor("human"), expect_actor("human")}),
       403, "actor_mismatch"},
      // A header value with a control byte is present without text, as one
      // with a byte above 0x7E is: each check refuses it as its own.
      {"host with 0x01", without_host(call("GET", "/local/v1/info", {{"host", "tolve.local\x01"}})),
       400, "invalid_request"},
      {"runtime with an authorization of 0x1F",
       call("GET", "/local/v1/runtime", {{"authorization", "\x1F"}}), 403,
       "local_operator_required"},
      {"API base with 0x7F",
       call("POST", "/local/v1/wake",
            {{"x-brackwen-api-base", "https://api.tolve.example\x7F"}, kHuman}),
       400, "invalid_config"},
      {"credential with 0x01",
       call("POST", "/local/v1/wake", {kBase, {"authorization", "Bearer " + kHumanToken + "\x01"}}),
       401, "unauthorized"},
      {"expected actor with 0x1F",
       call("POST", "/local/v1/wake", {kBase, kHuman, expect_actor("human\x1F")}), 403,
       "actor_mismatch"},
      {"expected actor with 0x80",
       call("POST", "/local/v1/wake", {kBase, kHuman, expect_actor("human\x80")}), 403,
       "actor_mismatch"},
      {"content type with 0x7F",
       call("PUT", "/local/v1/model", {kBase, kHuman, {"content-type", "application/json\x7F"}},
            "{}"),
       415, "invalid_content_type"},
      {"local read with 0x01 is a local read that is not a snapshot",
       call("GET", "/v1/topics", {kBase, kHuman, local_read("snapshot\x01")}), 404, "not_found"},
      // The local branch.
      {"local route without a credential", call("POST", "/local/v1/wake", {kBase}), 401,
       "unauthorized"},
      {"local read without a credential",
       call("GET", "/v1/topics", {kBase, local_read("snapshot")}), 401, "unauthorized"},
      {"local read in upper case",
       call("GET", "/v1/topics", {kBase, kHuman, local_read("SNAPSHOT")}), 404, "not_found"},
      {"live local read", call("GET", "/v1/topics", {kBase, kHuman, local_read("live")}), 404,
       "not_found"},
      {"local read by POST without a body",
       call("POST", "/v1/topics", {kBase, kHuman, local_read("snapshot")}), 404, "not_found"},
      {"cached read asking for a format",
       call("GET", "/v1/topics?format=prompt", {kBase, kHuman, local_read("snapshot")}), 400,
       "invalid_request"},
      {"cached read with a bare format key",
       call("GET", "/v1/topics?format", {kBase, kHuman, local_read("snapshot")}), 400,
       "invalid_request"},
      {"cached read with an encoded format key",
       call("GET", "/v1/topics?%66ormat=x", {kBase, kHuman, local_read("snapshot")}), 400,
       "invalid_request"},
      passes("cached read with another key",
             call("GET", "/v1/topics?formats=1", {kBase, kHuman, local_read("snapshot")}),
             "invalid_request"),
      {"wake with a query", call("POST", "/local/v1/wake?x", {kBase, kHuman}), 404, "not_found"},
      {"wake by GET", call("GET", "/local/v1/wake", {kBase, kHuman}), 404, "not_found"},
      {"wake", call("POST", "/local/v1/wake", {kBase, kHuman}), 204, "", "human"},
      {"Agent wake", call("POST", "/local/v1/wake", {kBase, kAgent}), 204, "", "agent"},
      passes("unread", call("GET", "/local/v1/unread", {kBase, kHuman}), "not_found"),
      passes("sync", call("POST", "/local/v1/sync", {kBase, kHuman}), "not_found"),
      {"sync with a query", call("POST", "/local/v1/sync?x", {kBase, kHuman}), 404, "not_found"},
      {"unread with a query", call("GET", "/local/v1/unread?x", {kBase, kHuman}), 404, "not_found"},
      {"unknown local route", call("GET", "/local/v1/x", {kBase, kHuman}), 404, "not_found"},
      {"local prefix in another case", call("GET", "/LOCAL/v1/info", {kBase, kHuman}), 404,
       "not_found"},
      // The remote branch, and what is neither remote nor readiness.
      passes("remote path", call("DELETE", "/v1/topics/x", {kBase, kAgent}), "not_found"),
      passes("remote path without a credential", call("GET", "/v1/topics", {kBase}),
             "unauthorized"),
      passes("readiness", call("GET", "/health/ready", {kBase}), "not_found"),
      {"other path", call("GET", "/other/x", {kBase, kHuman}), 404, "not_found"},
      {"readiness by POST", call("POST", "/health/ready", {kBase}), 404, "not_found"},
      {"v1 without its slash", call("GET", "/v1", {kBase}), 404, "not_found"},
  };
}

// One Daemon serves the whole table in sequence, so a row must not leave anything behind that
// changes a later answer. A failed EXPECT lets the remaining rows run; a failed ASSERT ends the
// test at that row.
TEST(LocalApi, ChecksRunInTheirOrder) {
  // Declared before the Daemon, so it is destroyed after it and the runtime directory outlasts the
  // process object that uses it.
  TempDir root;
  DaemonProcess daemon(root.path() / "runtime");
  ASSERT_TRUE(daemon.started()) << daemon.stderr_so_far();

  for (const Row& row : check_order_table()) {
    // All rows fail on the same source lines, so without this trace a failure would not tell which
    // request caused it.
    SCOPED_TRACE(row.what);
    auto answer = daemon.call(row.call);
    // Everything below dereferences the answer, so a missing one has to end the test here.
    ASSERT_TRUE(answer) << "no answer";
    // Every answer, whoever produced it.
    EXPECT_EQ(answer->header("x-brackwen-daemon-protocol"), "1");
    // This check and the one before it come ahead of the branch on status 0, so they hold for the
    // passes() rows too, whatever those routes answer.
    EXPECT_EQ(answer->header("cache-control"), "no-store");

    // Kept as an optional because absence matters: a success must have no such header at all, not
    // merely an empty one.
    const auto error_code = answer->header("x-brackwen-error-code");
    // For the "unread" row, whose code is not_found, an answer of 200 or a 400 with another code
    // is fine, and only not_found fails.
    if (row.status == 0) {
      // A success has no error code and counts as "" here, which differs from the row's code as
      // long as that code is not empty.
      EXPECT_NE(error_code.value_or(""), row.code) << "status " << answer->status;
      continue;
    }
    EXPECT_EQ(answer->status, row.status);
    // From here on the status is a real one, and an empty code marks the row as a success.
    if (row.code.empty()) {
      EXPECT_FALSE(error_code);
      EXPECT_EQ(answer->header("x-brackwen-actor"), row.actor);
      // HTTP allows no content in a 204. The body of the 200 row is left unchecked, as its content
      // is not part of these checks.
      if (answer->status == 204) {
        EXPECT_EQ(answer->body, "");
      }
      continue;
    }
    // A missing header is an empty optional and never equals the code, so this also fails when the
    // Daemon leaves the header out.
    EXPECT_EQ(error_code, row.code);
    // Refusals name no actor even when the credential was good: an unknown local route called with
    // the human token still answers "anonymous".
    EXPECT_EQ(answer->header("x-brackwen-actor"), "anonymous");
    EXPECT_EQ(answer->header("content-type"), "application/json");
    // A HEAD answer carries the same headers as other refusals but no body, so the header checks
    // above apply and the JSON checks below cannot.
    if (row.call.method == "HEAD") {
      EXPECT_EQ(answer->body, "");
      continue;
    }
    // The last argument turns exceptions off: text that is not JSON gives a discarded value, which
    // then fails the is_object() check with the body printed.
    auto body = nlohmann::json::parse(answer->body, nullptr, false);
    // Must be an ASSERT, because indexing a JSON array or string by key would throw. In an object,
    // a missing "error" or "code" just reads as null and fails the comparison.
    ASSERT_TRUE(body.is_object()) << answer->body;
    EXPECT_EQ(body["error"]["code"], row.code) << answer->body;
    EXPECT_TRUE(body["error"]["message"].is_string()) << answer->body;
  }
  // Stopped only after the last row, so the exit code and the empty error output speak for the
  // Daemon after all these refusals.
  auto stopped = daemon.stop(SIGTERM);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.err, "");
}

}  // namespace local_api_test
}  // namespace brackwen::testing
