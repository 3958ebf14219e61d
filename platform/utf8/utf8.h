// UTF-8 well-formedness: the one check that label values and domain
// descriptions must pass (no overlong forms, no surrogates, nothing above
// U+10FFFF), and the one decoder of the program (the logger's too), both
// utf8proc's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorle::utf8 {

// The length of the well-formed UTF-8 sequence at the front of `s`, its code
// point stored in `cp`; 0 when `s` is empty or its first byte does not begin
// one (a stray continuation byte, an overlong form, a surrogate, beyond
// U+10FFFF, cut short).
size_t DecodeRune(std::string_view s, char32_t& cp);

// The offset of the first byte that does not belong to a well-formed UTF-8
// sequence, or std::string_view::npos when all of `s` is valid.
size_t InvalidAt(std::string_view s);

// True when all of `s` is well-formed UTF-8.
inline bool Valid(std::string_view s) { return InvalidAt(s) == std::string_view::npos; }

// `text` as a message quotes it: whole when at most `max` bytes, otherwise
// its first `max` bytes, "..." and its full length in bytes
// ("<first 4096 bytes>...(3145728 bytes)"). The cut never splits a
// well-formed sequence, so the quote holds no broken character the text did
// not have; ill-formed bytes are kept as they are.
std::string Quote(std::string_view text, size_t max);

}  // namespace quorle::utf8
