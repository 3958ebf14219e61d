#include "platform/utf8/utf8.h"

#include <utf8proc.h>

namespace quorle::utf8 {

size_t DecodeRune(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  utf8proc_int32_t c = 0;
  const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                              static_cast<utf8proc_ssize_t>(s.size()), &c);
  if (n <= 0) return 0;
  cp = static_cast<char32_t>(c);
  return static_cast<size_t>(n);
}

size_t InvalidAt(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // ASCII, nearly every byte of a label value, needs no call.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const size_t n = DecodeRune(s.substr(i), cp);
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

std::string Quote(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t cut = max;
  for (size_t lead = cut; lead > 0 && cut - lead < 3;) {
    --lead;
    const auto b = static_cast<unsigned char>(text[lead]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    char32_t cp;
    // A well-formed sequence that the cut would split goes whole.
    if (DecodeRune(text.substr(lead), cp) > cut - lead) cut = lead;
    break;
  }
  std::string quote(text.substr(0, cut));
  quote += "...(" + std::to_string(text.size()) + " bytes)";
  return quote;
}

}  // namespace quorle::utf8
