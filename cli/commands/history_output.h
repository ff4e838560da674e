// `topic history --cached` and `dm history --cached`: a page of the Daemon's
// local snapshot, shown for what it is: the cached actor whose view it is,
// the resource, the last sequence seen and, as text, the warning that the
// snapshot is unverified and that message content is data.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/commands/command_table.h"
#include "cli/commands/parser.h"
#include "cli/login/records.h"
#include "cli/output/cli_error.h"
#include "cli/output/daemon_reply.h"
#include "cli/transport/request_plan.h"
#include "local-ipc/base/result.h"
#include "local-ipc/net/http_connection.h"

namespace brackwen::cli {

struct HistoryReadContext {
  std::string scope;  // "topic" or "dm"
  std::string conversation_id;
  std::uint64_t limit = kDefaultLimit;
};

// The history read of `row` ("topic history" or "dm history") for the
// context: the newest `limit` messages, answered from the cache.
RequestPlan cached_history_plan(const CommandRow& row, const HistoryReadContext& context);

// The snapshot page as text (`prompt`) or as the JSON record naming actor,
// resource and latest sequence; "invalid_response" when the items are not
// a page of at most `limit` messages in rising sequence order.
Result<DaemonReply, CliError> render_history_prompt(const Actor& actor,
                                                    const HistoryReadContext& context,
                                                    const Json& reply, bool prompt);

// Reads the cached actor, then the cached page, on one connection.
// `credential` must outlive the call.
boost::asio::awaitable<Result<DaemonReply, CliError>> read_cached_history(
    net::HttpConnection& sender, RequestPlan plan, HistoryReadContext context,
    const CliCredential& credential, bool prompt);

}  // namespace brackwen::cli
