// `tolve topic create`: the options checked and turned into one POST of
// "/v1/topics", sent once under an idempotency key, and accepted only when
// the service's answer echoes every value that was sent.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "cli/commands/parser.h"
#include "cli/output/cli_error.h"
#include "cli/output/daemon_reply.h"
#include "cli/transport/request_plan.h"
#include "local-ipc/base/result.h"
#include "local-ipc/net/http_connection.h"

namespace brackwen::cli {

inline constexpr std::size_t kTopicTitleLimit = 160;
inline constexpr std::size_t kTopicDescriptionLimit = 4000;

// The plan, or the first refused option. Nothing is sent.
Result<RequestPlan, CliError> run_topic_create(const OptionMap& options);

// The values sent, read the same way when the plan is built and when the
// answer is checked. The title and the description are trimmed.
std::string trimmed_topic_title(const OptionMap& options);
std::string trimmed_topic_description(const OptionMap& options);
std::string effective_topic_type(const OptionMap& options);
std::string effective_participation_policy(const OptionMap& options);

// The answer names a canonical Topic and echoes every value sent; otherwise
// "request_unconfirmed".
Result<void, CliError> confirm_topic_reply(const Json& reply, const OptionMap& options);

// Sends the plan once (with a generated key when it has none) and checks
// the answer. An error of exit status 7 carries a generated key for an
// identical retry. `credential` must outlive the call.
boost::asio::awaitable<Result<DaemonReply, CliError>> send_topic_create(
    net::HttpConnection& sender, RequestPlan plan, OptionMap options,
    const CliCredential& credential);

}  // namespace brackwen::cli
