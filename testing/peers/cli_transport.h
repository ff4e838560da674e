// What tests of cli/transport reach for beyond its interface.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "cli/transport/request_plan.h"

namespace brackwen::cli {

// The head rules and then the body rules, in the order the exchange with the
// Daemon applies them, for a test that holds the whole answer at once.
inline Result<DaemonReply, CliError> judge_reply(const ReplyContext& context,
                                                 const net::HttpResponseHead& head,
                                                 std::optional<std::string> body) {
  if (auto decided = judge_reply_head(context, head)) return std::move(*decided);
  return judge_reply_body(context, head, std::move(body));
}

}  // namespace brackwen::cli
