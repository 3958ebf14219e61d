// Error values: the way every package reports failure.
//
// An Error is either empty (success) or carries one text. Layers that add
// context make a new Error from their own message and the lower error's text;
// the lower error is not kept as a cause. Result<T> carries a value or an
// Error, never both.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorle::errors {

class Error {
 public:
  // The empty error: success.
  Error() = default;

  // An error whose text is `message` (which may itself be empty).
  static Error New(std::string message) { return Error(std::move(message)); }

  // True when this is a failure. Reads like Go: `if (err) return err;`.
  explicit operator bool() const { return message_ != nullptr; }
  bool ok() const { return message_ == nullptr; }

  // The error's text; empty for success.
  const std::string& message() const {
    static const std::string kEmpty;
    return message_ ? *message_ : kEmpty;
  }

  friend bool operator==(const Error& a, const Error& b) {
    if (!a.message_ || !b.message_) return a.message_ == b.message_;
    return *a.message_ == *b.message_;
  }

 private:
  explicit Error(std::string message)
      : message_(std::make_shared<const std::string>(std::move(message))) {}
  // Null for success; shared so that copying an error is cheap.
  std::shared_ptr<const std::string> message_;
};

// Formats `format` printf-style into a new Error.
Error Errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// printf-style formatting into a std::string.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Vsprintf(const char* format, va_list args);

// The text of errno value `errnum`, as strerror gives it ("No such file or directory").
std::string ErrnoText(int errnum);

// A value of type T, or the Error that prevented it.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : v_(std::move(err)) {}   // NOLINT: implicit on purpose

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok()
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  // The failure; the empty Error when ok().
  Error error() const { return ok() ? Error() : std::get<Error>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace quorle::errors
