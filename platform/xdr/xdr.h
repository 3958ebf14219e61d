// XDR (RFC 4506) encoding and decoding of the few types the libvirt remote
// protocol needs: 32- and 64-bit integers, booleans, fixed opaque data,
// strings and optional values. No I/O: the Encoder appends to a byte buffer,
// the Decoder reads from a borrowed one.
//
// The Decoder never reads past its input and never allocates more than the
// input can hold: every length is checked against both the caller's limit and
// the bytes that remain. A failure is sticky: after the first one every getter
// returns a zero value and error() keeps the first failure's text, so a
// caller decodes a whole record and checks once at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace quorle::xdr {

// Appends XDR values to a byte buffer the caller owns.
class Encoder {
 public:
  explicit Encoder(std::vector<uint8_t>& out) : out_(out) {}

  void Uint32(uint32_t v);
  void Int32(int32_t v) { Uint32(static_cast<uint32_t>(v)); }
  void Uint64(uint64_t v);
  void Int64(int64_t v) { Uint64(static_cast<uint64_t>(v)); }
  void Bool(bool v) { Uint32(v ? 1 : 0); }
  // Fixed-length opaque data: the bytes, then zero padding to a multiple of 4.
  void FixedOpaque(const uint8_t* data, size_t n);
  // Length word, the bytes, zero padding.
  void String(std::string_view s);
  // An XDR pointer: a present flag, then the string when present.
  void OptionalString(const std::optional<std::string>& s);

  // Overwrites the 32-bit word at byte `offset` (for length words written
  // before the size is known). REQUIRES: offset + 4 <= size().
  void PatchUint32(size_t offset, uint32_t v);
  size_t size() const { return out_.size(); }

 private:
  std::vector<uint8_t>& out_;
};

// Reads XDR values from a borrowed byte range.
class Decoder {
 public:
  Decoder(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  uint32_t Uint32();
  int32_t Int32() { return static_cast<int32_t>(Uint32()); }
  uint64_t Uint64();
  int64_t Int64() { return static_cast<int64_t>(Uint64()); }
  // A boolean must be 0 or 1.
  bool Bool();
  // Copies `n` bytes of fixed opaque data (and skips its padding) into out.
  void FixedOpaque(uint8_t* out, size_t n);
  // A string of at most `max` bytes. `what` names the field in the error.
  std::string String(uint32_t max, const char* what);
  std::optional<std::string> OptionalString(uint32_t max, const char* what);
  // The element count of a variable-length array: at most `max`, and no more
  // than the remaining bytes can hold at `minElementSize` bytes each.
  uint32_t ArrayCount(uint32_t max, size_t minElementSize, const char* what);

  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  bool ok() const { return err_.ok(); }
  // The first failure, or the empty Error.
  const errors::Error& error() const { return err_; }
  // Marks the decode as failed (the first failure wins).
  void Fail(errors::Error err);

 private:
  // True when `n` more bytes are available; fails the decode otherwise.
  bool Need(size_t n, const char* what);

  const uint8_t* p_;
  const uint8_t* end_;
  errors::Error err_;
};

// Bytes of zero padding after `n` bytes of data.
inline size_t Padding(size_t n) { return (4 - (n & 3)) & 3; }

}  // namespace quorle::xdr
