// UTF-8 well-formedness: the one check that label values and domain
// descriptions must pass (no overlong forms, no surrogates, nothing above
// U+10FFFF).
#pragma once

#include <cstddef>
#include <string_view>

namespace quorle::utf8 {

// The offset of the first byte that does not belong to a well-formed UTF-8
// sequence, or std::string_view::npos when all of `s` is valid.
size_t InvalidAt(std::string_view s);

// True when all of `s` is well-formed UTF-8.
inline bool Valid(std::string_view s) { return InvalidAt(s) == std::string_view::npos; }

}  // namespace quorle::utf8
