/*
 * Checks the encoder against exact byte sequences, then the decoder against the encoder's own
 * output, and last against malformed input. The byte-level tests pin the wire format, which a
 * round trip alone could not do, since matching mistakes on both sides would cancel out. The
 * malformed cases run from a table and compare whole error messages, so rewording an error in the
 * decoder means changing this file too.
 */
#include "platform/xdr/xdr.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace quorle::xdr {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

TEST(EncoderTest, IntegersAreBigEndian) {
  std::vector<uint8_t> out;
  Encoder e(out);
  e.Uint32(0x01020304);
  // Signed values go out in two's complement, so -2 becomes ff ff ff fe.
  e.Int32(-2);
  e.Int64(-1);
  e.Uint64(0x0102030405060708ull);
  e.Bool(true);
  EXPECT_EQ(out, Bytes({1, 2, 3, 4, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                        1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 1}));
}

TEST(EncoderTest, StringsArePaddedToFourBytes) {
  struct Case {
    std::string in;
    std::vector<uint8_t> want;
  };
  // Lengths 0, 1, 4 and 5 cover the empty string, both sides of a word boundary, and padding of 0
  // and 3 bytes. The length word counts the data without its padding.
  const Case cases[] = {
      {"", Bytes({0, 0, 0, 0})},
      {"a", Bytes({0, 0, 0, 1, 'a', 0, 0, 0})},
      {"abcd", Bytes({0, 0, 0, 4, 'a', 'b', 'c', 'd'})},
      {"abcde", Bytes({0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0})},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    // The temporary Encoder holds only a reference, so the bytes stay in out after it is gone.
    Encoder(out).String(c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(EncoderTest, OptionalStringAndPatch) {
  std::vector<uint8_t> out;
  Encoder e(out);
  // A placeholder word, overwritten by PatchUint32 below once the rest has been appended; the
  // expected bytes show that nothing after it moves.
  e.Uint32(0);
  e.OptionalString(std::nullopt);
  e.OptionalString(std::string("xy"));
  e.PatchUint32(0, 0xdeadbeef);
  EXPECT_EQ(out, Bytes({0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 'x', 'y', 0, 0}));
}

TEST(DecoderTest, RoundTrip) {
  std::vector<uint8_t> buf;
  Encoder e(buf);
  // The minimum values have only the sign bit set, which would expose a lost high byte or a bad
  // cast between signed and unsigned.
  e.Int32(std::numeric_limits<int32_t>::min());
  e.Int64(std::numeric_limits<int64_t>::min());
  e.String("hello");
  e.OptionalString(std::nullopt);
  e.OptionalString(std::string("x"));
  const uint8_t uuid[3] = {9, 8, 7};
  e.FixedOpaque(uuid, 3);
  e.Bool(false);

  // Created only after all encoding is done, because appending to buf could reallocate it and
  // leave the decoder's pointers dangling. The reads must follow the order of the writes, as the
  // data carries no type tags.
  Decoder d(buf.data(), buf.size());
  EXPECT_EQ(d.Int32(), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(d.Int64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(d.String(100, "s"), "hello");
  EXPECT_EQ(d.OptionalString(100, "o"), std::nullopt);
  EXPECT_EQ(d.OptionalString(100, "o"), std::optional<std::string>("x"));
  uint8_t got[3];
  d.FixedOpaque(got, 3);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 3), Bytes({9, 8, 7}));
  EXPECT_FALSE(d.Bool());
  EXPECT_TRUE(d.ok()) << d.error().message();
  // Catches an unskipped padding byte after the three opaque ones: Bool would still read four
  // zeros as false, but one byte would remain.
  EXPECT_EQ(d.remaining(), 0u);
}

// Every malformed input fails with a clear error and reads nothing more.
TEST(DecoderTest, BadInputFails) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    std::function<void(Decoder&)> read;
    std::string wantError;
  };
  // Each input is meant to trip one particular check. The overlong string passes ~0u as its limit,
  // so only the bytes left can reject it, while the string over its limit is complete and fails on
  // the limit alone. The string without padding has its one data byte but needs 4 with padding.
  const Case cases[] = {
      {"short integer", Bytes({0, 0, 1}), [](Decoder& d) { d.Uint32(); }, "truncated integer: need 4 bytes, 3 left"},
      {"short hyper", Bytes({0, 0, 0, 0, 1}), [](Decoder& d) { d.Int64(); }, "truncated hyper: need 8 bytes, 5 left"},
      {"bad boolean", Bytes({0, 0, 0, 2}), [](Decoder& d) { d.Bool(); }, "invalid boolean 2"},
      {"string over limit", Bytes({0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}),
       [](Decoder& d) { d.String(4, "name"); }, "name length 5 exceeds maximum 4"},
      {"string longer than input", Bytes({0xff, 0xff, 0xff, 0xf0, 'a'}), [](Decoder& d) { d.String(~0u, "name"); },
       "truncated name: need 4294967280 bytes, 1 left"},
      {"string padding missing", Bytes({0, 0, 0, 1, 'a'}), [](Decoder& d) { d.String(10, "name"); },
       "truncated name: need 4 bytes, 1 left"},
      {"array over limit", Bytes({0, 0, 0, 21}), [](Decoder& d) { d.ArrayCount(20, 4, "list"); },
       "list count 21 exceeds maximum 20"},
      {"array longer than input", Bytes({0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2}),
       [](Decoder& d) { d.ArrayCount(20, 4, "list"); }, "list count 3 exceeds the 8 bytes left"},
      {"opaque short", Bytes({1, 2, 3}), [](Decoder& d) { uint8_t b[4]; d.FixedOpaque(b, 4); },
       "truncated opaque data: need 4 bytes, 3 left"},
  };
  for (const auto& c : cases) {
    Decoder d(c.in.data(), c.in.size());
    c.read(d);
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.error().message(), c.wantError) << c.name;
    // Sticky: later reads yield zero values and keep the first error.
    EXPECT_EQ(d.Uint32(), 0u) << c.name;
    // The extra read finds no bytes left either, yet its own "truncated integer" error must not
    // replace the first one.
    EXPECT_EQ(d.error().message(), c.wantError) << c.name;
  }
}

}  // namespace
}  // namespace quorle::xdr
