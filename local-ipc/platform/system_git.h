// Where the system's Git may be, in the order tried. PATH never plays a
// part: a folder on it may belong to anyone.
#pragma once

#include <array>
#include <string_view>

namespace brackwen::ipc {

inline constexpr std::array<std::string_view, 2> kSystemGitCandidates = {"/usr/bin/git",
                                                                         "/usr/local/bin/git"};

}  // namespace brackwen::ipc
