// tolve documents itself: the general usage with the command list, the list
// of one group of commands, or one command's help with its options and
// notes, all built from the command table.
#pragma once

#include <string>
#include <string_view>

namespace brackwen::cli {

// The help for the words the user typed as the command (possibly none);
// always ends with a line feed.
std::string print_usage_help(std::string_view words);

}  // namespace brackwen::cli
