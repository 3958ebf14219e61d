// A small JSON reader for the fleet test: enough to read the answers of
// Prometheus' and Alertmanager's HTTP APIs. Values are immutable; asking a
// value for what it is not (a member of a string, an item of a number)
// yields an empty or null value instead of failing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace quorle::fleet {

class Json {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  // The whole of `text` must be one JSON value (white space around it aside).
  static errors::Result<Json> Parse(std::string_view text);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool Bool() const { return kind_ == Kind::Bool && number_ != 0; }
  double Number() const { return kind_ == Kind::Number ? number_ : 0; }
  // The text of a string; "" for anything else.
  const std::string& Str() const { return text_; }
  // The items of an array, or the member values of an object.
  const std::vector<Json>& Items() const { return items_; }
  // The member names of an object, in the order of `Items()`.
  const std::vector<std::string>& Keys() const { return keys_; }
  // The member `key` of an object; null when there is none.
  const Json& operator[](const std::string& key) const;
  // Item i of an array; null when there is none.
  const Json& At(size_t i) const;

 private:
  friend class JsonParser;
  Kind kind_ = Kind::Null;
  double number_ = 0;
  std::string text_;
  std::vector<Json> items_;
  std::vector<std::string> keys_;
};

}  // namespace quorle::fleet
