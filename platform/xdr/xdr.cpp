/*
 * Encodes values as big-endian 32-bit words appended to the caller's vector, and decodes them by
 * moving a pointer through a borrowed range. Each wider or variable-length type is built on the
 * 32-bit word, so both sides stay aligned to four bytes. Decoder reads pass through one bounds
 * check before touching the input, and the first error empties the rest of it.
 */
#include "platform/xdr/xdr.h"

#include <cstring>

namespace quorle::xdr {

void Encoder::Uint32(uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  out_.insert(out_.end(), b, b + 4);
}

void Encoder::Uint64(uint64_t v) {
  Uint32(static_cast<uint32_t>(v >> 32));
  Uint32(static_cast<uint32_t>(v));
}

void Encoder::FixedOpaque(const uint8_t* data, size_t n) {
  out_.insert(out_.end(), data, data + n);
  // Padding(5) is 3, so five bytes take eight; a multiple of four adds nothing.
  out_.insert(out_.end(), Padding(n), 0);
}

void Encoder::String(std::string_view s) {
  Uint32(static_cast<uint32_t>(s.size()));
  FixedOpaque(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

void Encoder::OptionalString(const std::optional<std::string>& s) {
  Bool(s.has_value());
  if (s) String(*s);
}

void Encoder::PatchUint32(size_t offset, uint32_t v) {
  out_[offset] = static_cast<uint8_t>(v >> 24);
  out_[offset + 1] = static_cast<uint8_t>(v >> 16);
  out_[offset + 2] = static_cast<uint8_t>(v >> 8);
  out_[offset + 3] = static_cast<uint8_t>(v);
}

void Decoder::Fail(errors::Error err) {
  if (err_.ok()) err_ = std::move(err);
  p_ = end_;  // nothing more is read after a failure
}

bool Decoder::Need(size_t n, const char* what) {
  if (!err_.ok()) return false;
  if (remaining() >= n) return true;
  // The message is built before Fail moves p_ to the end, so it still reports the true number of
  // bytes left.
  Fail(errors::Errorf("truncated %s: need %zu bytes, %zu left", what, n, remaining()));
  return false;
}

uint32_t Decoder::Uint32() {
  if (!Need(4, "integer")) return 0;
  uint32_t v = (uint32_t{p_[0]} << 24) | (uint32_t{p_[1]} << 16) | (uint32_t{p_[2]} << 8) | p_[3];
  p_ += 4;
  return v;
}

uint64_t Decoder::Uint64() {
  // Checking all eight bytes first means neither half can fail below, and a short input is
  // reported as a hyper rather than an integer.
  if (!Need(8, "hyper")) return 0;
  uint64_t hi = Uint32();
  return (hi << 32) | Uint32();
}

bool Decoder::Bool() {
  uint32_t v = Uint32();
  if (v > 1) Fail(errors::Errorf("invalid boolean %u", v));
  return v == 1;
}

void Decoder::FixedOpaque(uint8_t* out, size_t n) {
  size_t padded = n + Padding(n);
  if (!Need(padded, "opaque data")) {
    // The caller's buffer is cleared, so it never holds stale bytes after a failure.
    std::memset(out, 0, n);
    return;
  }
  std::memcpy(out, p_, n);
  p_ += padded;
}

std::string Decoder::String(uint32_t max, const char* what) {
  uint32_t n = Uint32();
  if (!ok()) return {};
  if (n > max) {
    Fail(errors::Errorf("%s length %u exceeds maximum %u", what, n, max));
    return {};
  }
  // Widened to size_t before adding, so a length near the 32-bit maximum does not wrap to a small
  // one where size_t is 64 bits.
  size_t padded = size_t{n} + Padding(n);
  if (!Need(padded, what)) return {};
  std::string s(reinterpret_cast<const char*>(p_), n);
  p_ += padded;
  return s;
}

std::optional<std::string> Decoder::OptionalString(uint32_t max, const char* what) {
  if (!Bool()) return std::nullopt;
  std::string s = String(max, what);
  // Keeps a failed read from looking like a present but empty string.
  if (!ok()) return std::nullopt;
  return s;
}

uint32_t Decoder::ArrayCount(uint32_t max, size_t minElementSize, const char* what) {
  uint32_t n = Uint32();
  if (!ok()) return 0;
  if (n > max) {
    Fail(errors::Errorf("%s count %u exceeds maximum %u", what, n, max));
    return 0;
  }
  // Dividing avoids the overflow that n * minElementSize could have. With 8 bytes left and 4-byte
  // elements, a count of 3 fails because 8 / 4 is 2. A minimum of 0 skips this check.
  if (minElementSize != 0 && n > remaining() / minElementSize) {
    Fail(errors::Errorf("%s count %u exceeds the %zu bytes left", what, n, remaining()));
    return 0;
  }
  return n;
}

}  // namespace quorle::xdr
