// One Agent Inbox event turned into at most one reply. Every step that must
// survive a crash is written to the turn journal before the remote step that
// depends on it, so a later pass resumes where this one stopped instead of
// running the harness twice or posting twice.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "worker/inbox/inbox_loop.h"
#include "worker/registry/turn_journal.h"

namespace brackwen::worker::inbox {

inline constexpr std::chrono::milliseconds kTurnTick = std::chrono::seconds(1);
inline constexpr std::chrono::milliseconds kRecheckInterval = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds kRenewInterval = std::chrono::seconds(20);
inline constexpr std::size_t kMaxPostReplyChars = 10000;
inline constexpr std::size_t kReplyReceiptCap = 65536;

// Posted in place of an answer when a turn may have run without its result
// being recorded; the request is never run again.
inline constexpr std::string_view kUnconfirmedTurnNotice =
    "本机授权任务未能确认完成，可能已经产生部分改动。请在工作区检查；这条请求不会自动重跑。";

inline constexpr std::string_view kInvalidInboxEvent = "invalid Agent Inbox event";
inline constexpr std::string_view kCheckpointBehind =
    "Inbox checkpoint moved behind the completed local turn";
inline constexpr std::string_view kRouteRejected = "Agent Inbox route rejected";
inline constexpr std::string_view kOutsideScope = "Inbox event is outside the rehearsal scope";
inline constexpr std::string_view kSourceNotAuthorized = "Agent Inbox source is not authorized";
inline constexpr std::string_view kMissingTrigger = "missing Agent Inbox trigger";
inline constexpr std::string_view kRequestChanged = "request changed before model execution";
inline constexpr std::string_view kUnsupportedWorkerHarness = "unsupported Worker harness";

boost::asio::awaitable<ServeResult<void>> handle_inbox_event(InboxCheckpoint subscription,
                                                             Journal& journal, InboxRun& run,
                                                             ValidatedEvent event);

}  // namespace brackwen::worker::inbox
