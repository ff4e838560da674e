// The jcode harness behind the worker's harness interfaces: the enrolment
// check of a jcode setup, and the preflight and turn that the harness
// dispatch calls for each inbox event.
#pragma once

#include <memory>

#include "local-ipc/base/result.h"
#include "worker/turn/enrollment_checks.h"
#include "worker/turn/harness_dispatch.h"

namespace brackwen::worker::harness {

// The setup check of an enrolment: directories, provider settings and
// executable, on a runtime of its own; nothing is written or started.
Result<void, HarnessError> check_jcode_process(const JcodeProcessCheck& check);

// The harness that runs real jcode turns.
std::unique_ptr<JcodeHarness> make_jcode_harness();

}  // namespace brackwen::worker::harness
