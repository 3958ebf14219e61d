/*
 * Builds the texts and Error values that report failures. Sprintf and Errorf both pass their
 * arguments to Vsprintf, which measures first and allocates only for long results. FromErrno joins
 * the caller's context with ErrnoText and takes its kind from ErrnoKind.
 */
#include "platform/errors/errors.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quorle::errors {

std::string Vsprintf(const char* format, va_list args) {
  va_list copy;
  // The first vsnprintf uses up the list it is given, so it gets a copy and args is still unread
  // for the second pass.
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // n leaves out the terminator: 255 characters fit in small, while 256 need the second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  // The extra byte is for the terminator, which lands on the string's own; without it the last
  // character would be cut off.
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = Vsprintf(format, args);
  va_end(args);
  return s;
}

Error Errorf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = Vsprintf(format, args);
  va_end(args);
  return Error::New(std::move(s));
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kOther: return "other";
    case Kind::kNotFound: return "not found";
    case Kind::kPermission: return "permission";
    case Kind::kRefused: return "refused";
    case Kind::kTimeout: return "timeout";
    case Kind::kIO: return "i/o";
    case Kind::kProtocol: return "protocol";
    case Kind::kAuthentication: return "authentication";
    case Kind::kDriver: return "driver";
  }
  return "?";
}

Error Wrap(std::string_view context, const Error& err) {
  std::string text(context);
  text += err.message();
  return Error::New(err.kind(), std::move(text));
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return text;
}

Kind ErrnoKind(int errnum) {
  switch (errnum) {
    case ENOENT:
    case ENOTDIR: return Kind::kNotFound;
    case EACCES:
    case EPERM: return Kind::kPermission;
    case ECONNREFUSED: return Kind::kRefused;
    case ETIMEDOUT: return Kind::kTimeout;
    default: return Kind::kIO;
  }
}

Error FromErrno(int errnum, std::string_view context, ErrnoCase textCase) {
  std::string text = ErrnoText(errnum);
  if (textCase == ErrnoCase::kLower && !text.empty()) {
    // tolower is undefined for negative values other than EOF, which a plain char can hold, hence
    // the cast to unsigned char first.
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  std::string message(context);
  message += ": ";
  message += text;
  return Error::New(ErrnoKind(errnum), std::move(message));
}

}  // namespace quorle::errors
