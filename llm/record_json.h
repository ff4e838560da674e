// Reading the small provider records from parsed JSON: each record may be
// given as an object or as an array of its values in declaration order.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <vector>

#include "local-ipc/result.h"

namespace brackwen::llm {

// A reading error (code "invalid_json"); the message never quotes input.
Error record_error(std::string_view message);

// The declared members by position (null pointer: not given). Refuses an
// undeclared member, an array longer than the declaration, any other kind
// of value and a missing member among the first `required`. Repeated names
// are refused earlier, by the strict parse.
Result<std::vector<const nlohmann::ordered_json*>, Error> record_members(
    const nlohmann::ordered_json& value, std::initializer_list<std::string_view> names,
    std::size_t required);

}  // namespace brackwen::llm
