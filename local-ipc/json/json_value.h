// A generic JSON value carried inside a record unexamined ("JSON value" fields),
// held behind a pointer so that record headers need not include the JSON library.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>

namespace brackwen::json {

using Json = nlohmann::ordered_json;

class JsonValue {
 public:
  JsonValue();  // null
  explicit JsonValue(Json value);
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  // A moved-from value reads as null.
  const Json& get() const;
  Json& get();

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  std::unique_ptr<Json> value_;
};

}  // namespace brackwen::json
