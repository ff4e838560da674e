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
  // else; nothing of it was changed.
  kNothing,
  // The checkout path is free again: its empty directory or Git's link file
  // in it, the registration being made, and the managed branch (kept unless
  // the baseline holds every commit it holds) are gone.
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
