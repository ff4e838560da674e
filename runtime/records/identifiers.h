// The remote service's identifiers, as the Daemon's records name them; the
// one check lives in local-ipc, shared with the worker.
#pragma once

#include "local-ipc/identifiers.h"

namespace brackwen::records {

using ipc::is_prefixed_hex_id;
using ipc::kAgentConnectionPrefix;
using ipc::kConversationPrefix;
using ipc::kDevicePrefix;
using ipc::kIdDigits;
using ipc::kMessagePrefix;
using ipc::kTopicPrefix;
using ipc::kUserPrefix;

}  // namespace brackwen::records
