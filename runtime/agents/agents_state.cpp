/*
 * Builds the shared Agents state; the clock and pool are kept by reference and must outlive it.
 */
#include "runtime/agents/agents_state.h"

namespace brackwen::agents {

AgentsState::AgentsState(WorkerLauncher launcher, const Clock& clock,
                         boost::asio::thread_pool& blocking)
    : launcher_(std::move(launcher)), clock_(clock), blocking_(blocking), removed_(clock) {}

}  // namespace brackwen::agents
