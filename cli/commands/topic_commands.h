// The runner's branch for the Topic commands that check their answers
// themselves: Topic creation, invitations and cached history reads.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/commands/runner.h"

namespace brackwen::cli {

bool runs_topic_branch(const CommandRun& run);

// `run` must outlive the call.
boost::asio::awaitable<Result<DaemonReply, CliError>> run_topic_branch(net::HttpConnection& sender,
                                                                       const CommandRun& run);

}  // namespace brackwen::cli
