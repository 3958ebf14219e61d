#include "platform/io/gzip_stream.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace quorle::io {
namespace {

// Collects what it is given, taking at most `limit` bytes of each write.
struct Collect : Writer {
  std::string got;
  size_t limit = SIZE_MAX;
  WriteResult Write(std::string_view p) override {
    const size_t n = std::min(p.size(), limit);
    got.append(p.substr(0, n));
    return {n, {}};
  }
};

GzipSource from(const std::string& data) {
  return [&data, at = size_t{0}](std::span<unsigned char> buf) mutable -> errors::Result<size_t> {
    const size_t n = std::min(buf.size(), data.size() - at);
    std::memcpy(buf.data(), data.data() + at, n);
    at += n;
    return n;
  };
}

std::string gunzip(const std::string& gz) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

TEST(GzipStreamTest, RoundTripsAcrossChunks) {
  std::string big;
  for (int i = 0; big.size() < 300 * 1024; ++i) big += "line " + std::to_string(i * 7919) + "\n";
  for (const std::string& input : {std::string(), std::string("one line\n"), big}) {
    Collect out;
    ASSERT_FALSE(GzipStream(from(input), out)) << input.size();
    ASSERT_GE(out.got.size(), 10u);
    EXPECT_EQ(static_cast<unsigned char>(out.got[9]), kGzipUnknownOS) << "the header's operating system byte";
    EXPECT_EQ(gunzip(out.got), input) << input.size() << " bytes";
  }
}

TEST(GzipStreamTest, FailuresComeBackUnchanged) {
  Collect out;
  const auto failing = [](std::span<unsigned char>) -> errors::Result<size_t> {
    return errors::Error::New(errors::Kind::kIO, "read /x: Input/output error");
  };
  errors::Error err = GzipStream(failing, out);
  EXPECT_EQ(err, errors::Error::New(errors::Kind::kIO, "read /x: Input/output error"));

  Collect shortSink;
  shortSink.limit = 1;
  const std::string data = "some text";
  EXPECT_EQ(GzipStream(from(data), shortSink).message(), "short write");

  EXPECT_EQ(GzipStream(from(data), out, 42).message(), "zlib: cannot initialise the compressor");
}

}  // namespace
}  // namespace quorle::io
