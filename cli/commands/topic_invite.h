// `tolve topic invite create TOPIC_ID`: one invitation to a Topic, either a
// pass for one recipient or a one-use Agent invitation link. The options are
// checked and turned into one POST; the send happens once, and the answer is
// judged by invite_reply.h, since the link it carries is shown only once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands/parser.h"
#include "cli/output/cli_error.h"
#include "cli/output/daemon_reply.h"
#include "cli/transport/request_plan.h"
#include "local-ipc/base/result.h"
#include "local-ipc/net/http_connection.h"

namespace brackwen::cli {

inline constexpr std::uint8_t kDefaultInviteHours = 24;
inline constexpr std::uint8_t kMaxInviteHours = 168;
inline constexpr std::size_t kGuestNameLimit = 80;
inline constexpr std::size_t kInviteEmailLimit = 254;

// The recipient of a pass: the request member that names it and the value
// sent.
struct InviteRecipient {
  std::string member;
  std::string value;
  bool operator==(const InviteRecipient&) const = default;
};

// --expires-in-hours: 1 to 168 (24 when absent), or exactly "0" for a guest.
Result<std::uint8_t, CliError> parse_expires_in_hours(const OptionMap& options);

// --kind and its one recipient option; none for "agent-link".
Result<std::optional<InviteRecipient>, CliError> parse_invite_kind(const OptionMap& options);

// One bare address, trimmed and lower-cased character by character.
Result<std::string, CliError> normalize_invite_email(std::string_view text);

// Agent invitation links are composed on the built-in web origin, which
// belongs to the built-in API origin alone.
Result<void, CliError> require_default_api_for_agent_link(std::string_view api_origin);

// The plan, or the first refused argument. Nothing is sent.
Result<RequestPlan, CliError> run_topic_invite_create(std::string_view topic_id,
                                                      const OptionMap& options);

// Sends the plan once as the saved Human (with a generated key when it has
// none) and returns the confirmed invitation; every failure of the send or
// of the answer goes through map_invite_error. `credential` must outlive the
// call.
boost::asio::awaitable<Result<DaemonReply, CliError>> send_topic_invite(
    net::HttpConnection& sender, RequestPlan plan, std::string topic_id, OptionMap options,
    const CliCredential& credential);

}  // namespace brackwen::cli
