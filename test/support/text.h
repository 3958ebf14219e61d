// Small text helpers for tests' checks of logs and pages. Header-only.
#pragma once

#include <cstddef>
#include <string>

namespace quorle::testsupport {

// How often `part` (not empty) occurs in `text`; overlapping occurrences count.
inline size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace quorle::testsupport
