// How far one turn may reach into the Agent's managed checkout. The values
// are the levels the turn's harness request carries: 0 none, 1 read, 2 read
// and write.
#pragma once

#include <cstdint>

namespace brackwen::worker {

enum class WorkspaceAccess : std::uint8_t { kNone = 0, kRead = 1, kReadWrite = 2 };

}  // namespace brackwen::worker
