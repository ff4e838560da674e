// An enum whose values number a table of its names, position for value, as
// the worker protocol's, the refusal reasons and the model statuses are.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace brackwen::ipc {

// The value `name` stands for in `names`, matched byte for byte; none for a
// name the table lacks.
template <class Enum, class Names>
constexpr std::optional<Enum> enum_of_name(const Names& names, std::string_view name) {
  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (names[i] == name) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace brackwen::ipc
