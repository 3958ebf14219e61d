#include "platform/errors/errors.h"

#include <cstdio>
#include <cstring>

namespace quorle::errors {

std::string Vsprintf(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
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

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return text;
}

}  // namespace quorle::errors
