// The one reading of a header that a receiver decides on: its value only
// when the header occurs exactly once and holds visible ASCII and tabs; a
// repeated header counts as absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackwen::net {

std::optional<std::string> single_header_text(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name);

}  // namespace brackwen::net
