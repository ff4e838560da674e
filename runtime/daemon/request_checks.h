// The pure checks of the local request dispatcher.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/daemon/local_request.h"

namespace brackwen::daemon {

// The value of a header that occurs exactly once and holds only visible ASCII
// and tabs; otherwise none (the header may still be present).
std::optional<std::string> header_text(const LocalRequest& request, std::string_view name);

std::optional<std::pair<std::string, std::string>> split_header_at_space(std::string_view text);

// The credential of a "bearer" pair (scheme word compared without case).
std::optional<std::string> bearer_credential(const std::pair<std::string, std::string>& pair);

bool is_canonical_local_path(std::string_view path);

// True when the query has a key "format" or cannot be parsed.
bool query_has_format_key(const std::optional<std::string>& query);

// Splits an origin-form target into its path ("/" when empty) and query;
// none when the target carries a scheme or an authority.
struct TargetParts {
  std::string path;
  std::optional<std::string> query;
};
std::optional<TargetParts> split_origin_form(std::string_view target);

}  // namespace brackwen::daemon
