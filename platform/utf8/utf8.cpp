#include "platform/utf8/utf8.h"

namespace quorle::utf8 {

size_t InvalidAt(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
      return i;
    }
    if (n - i < len || p[i + 1] < lo || p[i + 1] > hi) return i;
    for (size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

namespace {

// The length of the sequence a lead byte starts; 0 for any other byte.
size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

std::string Quote(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t cut = max;
  for (size_t lead = cut; lead > 0 && cut - lead < 3;) {
    --lead;
    const auto b = static_cast<unsigned char>(text[lead]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t len = sequenceLength(b);
    if (len > cut - lead && Valid(text.substr(lead, len))) cut = lead;
    break;
  }
  std::string quote(text.substr(0, cut));
  quote += "...(" + std::to_string(text.size()) + " bytes)";
  return quote;
}

}  // namespace quorle::utf8
