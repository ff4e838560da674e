// Test helper: starts the fake remote service as a child process and steers
// it through its control API.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local-ipc/base/result.h"
#include "local-ipc/platform/unique_fd.h"
#include "testing/fake_remote/child_program.h"

namespace brackwen::fake_remote {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;

  // Every value of a header, its name compared without regard to case.
  std::vector<std::string> header_values(std::string_view name) const;
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given, in order
  std::optional<std::string> body;
};

// One request on a fresh connection to 127.0.0.1:port; the error tells what
// failed (connecting, or a reply that ended early or did not parse).
Result<HttpReply> http_over_tcp(std::uint16_t port, const HttpCall& call);

// The program under BRACKWEN_TEST_BIN_DIR.
std::filesystem::path fake_remote_program();

class FakeRemote {
 public:
  // Starts the program and waits for its "PORT <n>" line; started() tells
  // whether that worked.
  explicit FakeRemote(std::filesystem::path program = fake_remote_program());
  FakeRemote(const FakeRemote&) = delete;
  FakeRemote& operator=(const FakeRemote&) = delete;

  bool started() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  // "http://127.0.0.1:PORT", the API origin to configure in the Daemon.
  std::string origin() const;

  // A request to the fake itself, as any client would send it.
  Result<HttpReply> call(const HttpCall& call) const { return http_over_tcp(port_, call); }

  // Control API. Each fails with the status and body of a refused call.
  //
  // Seed data, every member optional, added to what is there:
  //   {"users": [{"id": "usr_…", "name": "Ann", "email": "…", "status": "active"}],
  //    "topics": [{"id": "topic_…", "conversation_id": "conv_…", "title": "",
  //                "state": "open", "participants": ["usr_…"],
  //                "message_deletion_revision": 0, "created_at": "…"}],
  //    "dms": [{"id": "conv_…", "members": ["usr_…", "agtc_…"],
  //             "cleared_through_sequence": 0}],
  //    "friends": [["usr_a", "usr_b"]],
  //    "grants": [{"id": "agtc_…", "owner": "usr_…", "topic_id": "topic_…",
  //                "name": "", "description": "", "scopes": ["topic.read"],
  //                "expires_at": "…", "revoked_at": "…", "device_id": "dev_…",
  //                "runtime_status": "offline",
  //                "subscription": ["topic.message.created"],
  //                "policy_revision": "", "topic_grants": [{"topic_id", "started_at"}]}],
  //    "tokens": [{"token": a Human or an Agent token, "principal": "usr_…" or "agtc_…"}],
  //    "messages": [{"room": "topic_…" or "conv_…", "author": "usr_…" or "agtc_…",
  //                  "text": "", "title": "", "reply_to": "msg_…", "created_at": "…"}],
  //    "events": [{"connection": "agtc_…", "type": "…", "topic_id": "…",
  //                "data": {…}, "created_at": "…"}]}
  // Missing identifiers are made up; the token's prefix decides its kind.
  Result<void> seed(const nlohmann::json& data) const;
  // Posts a message as `author` (same members as a seeded message); returns
  // the message record. Subscribed Agents get their inbox events.
  Result<nlohmann::json> post_message(const nlohmann::json& message) const;
  // Adds one event (same members as a seeded event); returns it.
  Result<nlohmann::json> add_event(const nlohmann::json& event) const;
  // A seeded or posted message may carry "reply_request": "agtc_…", the
  // Agent asked to reply: its Topic event then names that Agent, and the
  // message shows who answered once that Agent replied to it.
  // Changes an Agent inbox: {"connection": "agtc_…", "expired_through": n,
  // "webhook_configured": bool, "retry_pending": pages answered with
  // "retry_pending": true}.
  Result<void> set_inbox(const nlohmann::json& changes) const;
  // The reply policy of an Agent in its Topic, configured by its owner: a
  // canonical UUID, or empty for none.
  Result<void> set_reply_policy(const std::string& connection, const std::string& revision) const;
  // Changes a stored message's text: {"message_id": "msg_…", "text": "…"}.
  Result<void> edit_message(const nlohmann::json& change) const;
  // Fault switch, returns its id:
  //   {"path": "/v1/topics*", "method": "GET", "sticky": false, "delay_ms": 0,
  //    "action": "none" | "drop" | "status" | "wrong_actor" | "repeated_actor" |
  //              "no_actor" | "oversized" | "truncated" | "redirect" | "stalled" | "reply",
  //    "status": 503, "code": "unavailable", "actor": "agent", "size": 1024,
  //    "location": "http://…", "headers": {"retry-after": "5"},
  //    "chunked": false, "stall_ms": 0, "body": ""}
  // "chunked" sends the answer's body chunked; "stalled" sends a body of
  // "size" bytes in two halves, "stall_ms" apart.
  // "*" in the path matches any run of characters; the first matching fault
  // applies; a fault that is not sticky is used up by its first request.
  Result<int> set_fault(const nlohmann::json& fault) const;
  Result<void> clear_faults() const;
  // {"items":[{"index","method","target","headers":[[name,value],...],"body",
  //   "body_size","body_truncated","body_sha256","fault"}]}
  Result<nlohmann::json> request_log() const;
  Result<void> clear_log() const;
  // Every changes cursor given so far answers 410 "mobile_sync_expired".
  Result<void> expire_changes() const;
  // The recent-messages routes ("/v1/messages/recent", "/v1/me/recent-messages")
  // give each visible room's newest 20 messages of the last seven days as a
  // thread (a room without such messages has none) and a checkpoint for each
  // visible room that ever had a message; "checkpoints_only=true" leaves the
  // threads empty. Seeded messages may carry their own "created_at" and
  // "message_id" (a repeated id is taken as given).
  // Forgets all data, faults and logged requests, and drops realtime sessions.
  Result<void> reset() const;

  // Realtime. The ticket routes answer {"url": "ws://127.0.0.1:PORT/v1/realtime/connection",
  // "token": "rt_…", "channel": "user:usr_…" or "agent:agtc_…", "expires_at": 300 s ahead};
  // a WebSocket session on that URL is connected once its first message is
  // {"connect":{"token":…},"id":1} with a token the fake handed out.
  //
  // Changes the next ticket only: {"refuse": true, "status": 503, "code": "unavailable"}
  // refuses it; "url", "token", "channel" and "expires_at" (texts) replace its
  // members; "connect_reply" (text) is what its session answers to the
  // connect message instead of {"id":1,"connect":{…}}.
  Result<void> set_next_ticket(const nlohmann::json& ticket) const;

  // Device sign-in. POST /v1/auth/device answers 201 {"device_code",
  // "user_code", "verification_uri" (on the fake's origin), "expires_in": 120,
  // "interval": 1}; POST /v1/auth/device/token answers 428
  // "authorization_pending" until approved, 400 "invalid_device_code" for an
  // unknown or lapsed code, then 200 {"token" (a new registered Human token),
  // "expires_at", "user"} with the actor "human".
  //
  // Approves every pending grant for the seeded user `user_id`.
  Result<void> approve_device(const std::string& user_id) const;
  // Members that replace those of the next grant answer.
  Result<void> set_next_grant(const nlohmann::json& members) const;
  Result<void> refuse_next_ticket() const;
  // Each reaches the connected sessions of `principal` ("usr_…" or "agtc_…",
  // every connected session when empty) and returns how many it reached.
  // A publication {"push":{"channel":…,"pub":{"data":data}}}:
  Result<int> realtime_publish(const nlohmann::json& data, const std::string& principal = "") const;
  // One text message as given (several lines in one frame are allowed):
  Result<int> realtime_send(const std::string& text, const std::string& principal = "") const;
  // A publication of `size` bytes in one frame:
  Result<int> realtime_oversized(std::size_t size, const std::string& principal = "") const;
  // Closes the connection without a Close frame:
  Result<int> realtime_drop(const std::string& principal = "") const;
  // {"tickets":[{"at_us","principal","issued"}],
  //  "sessions":[{"id","target","handshake_headers":[[name,value],…],"principal","channel",
  //               "first_frame" (text or null),"first_frame_text","received":[texts after
  //               the first],"connected","open","end","opened_us","closed_us"}]}
  // Times are microseconds on the fake's own monotonic clock.
  Result<nlohmann::json> realtime_state() const;

 private:
  Result<HttpReply> control(std::string method, std::string target, std::optional<std::string> body,
                            int expected) const;
  Result<int> session_command(std::string target, const nlohmann::json& body) const;

  ChildProgram child_;
  std::uint16_t port_ = 0;
};

}  // namespace brackwen::fake_remote
