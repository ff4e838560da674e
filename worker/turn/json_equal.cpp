/*
 * Compares two JSON values recursively, settling integers before the type check because the
 * library gives signed and unsigned integers different types.
 */
#include "worker/turn/json_equal.h"

#include <nlohmann/json.hpp>

namespace brackwen::worker {
namespace {

using Json = nlohmann::ordered_json;

bool is_integer(const Json& v) { return v.is_number_integer(); }

// With mixed signedness the sign is tested before the cast: signed 5 equals unsigned 5, but -1
// would otherwise become 18446744073709551615 and match that number.
bool integers_equal(const Json& a, const Json& b) {
  const bool a_unsigned = a.is_number_unsigned();
  const bool b_unsigned = b.is_number_unsigned();
  if (a_unsigned && b_unsigned) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (!a_unsigned && !b_unsigned) return a.get<std::int64_t>() == b.get<std::int64_t>();
  const Json& u = a_unsigned ? a : b;
  const Json& s = a_unsigned ? b : a;
  const auto signed_value = s.get<std::int64_t>();
  return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) == u.get<std::uint64_t>();
}

}  // namespace

bool json_equal(const Json& a, const Json& b) {
  // One integer side is enough to decide here, so 0 against 0.0 is false.
  if (is_integer(a) || is_integer(b)) return is_integer(a) && is_integer(b) && integers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      // Equal sizes make the one-way key lookup below sufficient, since keys are unique.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !json_equal(it.value(), *other)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::number_float:
      // A NaN is unequal even to itself.
      return a.get<double>() == b.get<double>();
    default:
      return a == b;
  }
}

}  // namespace brackwen::worker
