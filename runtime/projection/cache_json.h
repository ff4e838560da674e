// The byte form of every JSON document the cache keeps (catalog bodies,
// identities, reply preparations, message bodies): compact text with the
// members of every object in ascending byte order of their names. A catalog
// row is rewritten only when these bytes change, so the same value must
// always give the same bytes, whatever order its members arrived in.
#pragma once

#include <string>

#include "local-ipc/base/result.h"
#include "local-ipc/json/json_value.h"

namespace brackwen::projection {

// Fails only when a string is not valid UTF-8. A member name given twice
// keeps its last value.
Result<std::string, Error> write_cache_document(const json::Json& value);

}  // namespace brackwen::projection
