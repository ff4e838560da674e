// Taking up a managed checkout whose creation was cut short, the process
// killed while Git worked: what such a creation leaves behind is taken as
// its own only while it holds nothing but what Git wrote for it. It is then
// taken back, when Git had not yet finished registering the checkout, or
// finished, when Git had registered it but not yet written all its files.
#pragma once

#include <string_view>

#include "worker/worktree/git_runner.h"
#include "worker/worktree/worktree_error.h"

namespace brackwen::worktree {

enum class TakenUp {
  // Nothing a creation leaves was found, or what was found holds something
  // else. It is left as it was, save that a registered checkout may have
  // gained the index of its commit in place of Git's stale index lock.
  kNothing,
  // The checkout can be made again: the empty directory or the one holding
  // only Git's link file, the registration Git was making and the managed
  // branch, whose every commit the baseline holds, are gone.
  kCleared,
  // The registered checkout on the managed branch, its files so far all the
  // baseline's, now holds every file of its commit.
  kFinished,
};

// `source`, `baseline`, `checkout` and `branch` as the creation had them.
// A failure leaves the checkout as the step that failed found it.
GitResult<TakenUp> take_up_interrupted_checkout(const GitRunContext& context,
                                                std::string_view source, std::string_view baseline,
                                                std::string_view checkout, std::string_view branch);

}  // namespace brackwen::worktree
