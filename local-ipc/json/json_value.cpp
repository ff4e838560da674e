/*
 * Gives a JSON value held through a pointer the behaviour of a plain value: a copy clones the
 * whole tree, and a move hands over the pointer. Copying and comparing go through get(), so a
 * moved-from value counts as null in both.
 */
#include "local-ipc/json/json_value.h"

#include <nlohmann/json.hpp>

namespace brackwen::json {

JsonValue::JsonValue() : value_(std::make_unique<Json>()) {}
JsonValue::JsonValue(Json value) : value_(std::make_unique<Json>(std::move(value))) {}
JsonValue::JsonValue(const JsonValue& other) : value_(std::make_unique<Json>(other.get())) {}
JsonValue::JsonValue(JsonValue&& other) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) value_ = std::make_unique<Json>(other.get());
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;
JsonValue::~JsonValue() = default;

const Json& JsonValue::get() const {
  static const Json kNull;
  return value_ ? *value_ : kNull;
}

Json& JsonValue::get() {
  // A moved-from value has no storage, so a fresh null is made for the caller to write into.
  if (!value_) value_ = std::make_unique<Json>();
  return *value_;
}

bool operator==(const JsonValue& a, const JsonValue& b) { return a.get() == b.get(); }

}  // namespace brackwen::json
