#include "runtime/agents/agents_state.h"

namespace brackwen::agents {

AgentsState::AgentsState(WorkerLauncher launcher, const Clock& clock)
    : launcher_(std::move(launcher)), clock_(clock), removed_(clock) {}

}  // namespace brackwen::agents
