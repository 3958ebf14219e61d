// Error values: the way every package reports failure.
//
// An Error is either empty (success) or carries one text and a Kind, the
// class of failure callers branch on (a missing socket, a refused
// authentication, a passed deadline...). Layers that add context make a new
// Error from their own message and the lower error's text (Wrap keeps the
// lower error's kind); the lower error is not kept as a cause. Result<T>
// carries a value or an Error, never both.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorle::errors {

// The classes of failure that callers tell apart. Kept small: a kind is
// added when some caller or test branches on it, never to describe a
// failure more finely than anyone needs.
enum class Kind {
  kOther,           // nothing a caller tells apart (the default)
  kNotFound,        // the file or socket does not exist (ENOENT, ENOTDIR)
  kPermission,      // the system refused access (EACCES, EPERM)
  kRefused,         // nothing accepts connections there (ECONNREFUSED)
  kTimeout,         // a deadline or time limit passed (also ETIMEDOUT)
  kIO,              // any other failed system call, or a lost connection
  kProtocol,        // the peer sent what the protocol does not allow
  kAuthentication,  // the peer refused to authenticate us
  kDriver,          // the daemon refused to open the driver URI
};

// The kind's name in lower case ("not found", "timeout"), for test output.
const char* KindName(Kind kind);

class Error {
 public:
  // The empty error: success.
  Error() = default;

  // An error whose text is `message` (which may itself be empty), of kind
  // kOther.
  static Error New(std::string message) { return Error(Kind::kOther, std::move(message)); }
  // An error of `kind` whose text is `message`.
  static Error New(Kind kind, std::string message) { return Error(kind, std::move(message)); }

  // True when this is a failure. Reads like Go: `if (err) return err;`.
  explicit operator bool() const { return message_ != nullptr; }
  bool ok() const { return message_ == nullptr; }

  // The error's text; empty for success.
  const std::string& message() const {
    static const std::string kEmpty;
    return message_ ? *message_ : kEmpty;
  }

  // The failure's class; kOther for success.
  Kind kind() const { return kind_; }

  friend bool operator==(const Error& a, const Error& b) {
    if (!a.message_ || !b.message_) return a.message_ == b.message_;
    return a.kind_ == b.kind_ && *a.message_ == *b.message_;
  }

 private:
  Error(Kind kind, std::string message)
      : message_(std::make_shared<const std::string>(std::move(message))), kind_(kind) {}
  // Null for success; shared so that copying an error is cheap.
  std::shared_ptr<const std::string> message_;
  Kind kind_ = Kind::kOther;
};

// A new error of `err`'s kind whose text is `context` followed by `err`'s
// text ("connect libvirt socket failed,err:" + "dial unix ..."). REQUIRES: err
Error Wrap(std::string_view context, const Error& err);

// Formats `format` printf-style into a new Error.
Error Errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// printf-style formatting into a std::string.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Vsprintf(const char* format, va_list args);

// The text of errno value `errnum`, as strerror gives it ("No such file or directory").
std::string ErrnoText(int errnum);

// The kind of failure errno value `errnum` stands for; kIO for every value
// without a kind of its own, so that a failed system call is never kOther.
Kind ErrnoKind(int errnum);

// How FromErrno writes the system's text: as strerror gives it, or with its
// first letter in lower case for messages in that style.
enum class ErrnoCase { kAsSystem, kLower };

// The one way a failed system call becomes an Error: "<context>: <the
// system's text>" ("open /x: No such file or directory"; "open /x: no such
// file or directory" with kLower), of ErrnoKind(errnum).
Error FromErrno(int errnum, std::string_view context, ErrnoCase textCase = ErrnoCase::kAsSystem);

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
