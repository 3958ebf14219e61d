/*
 * Compresses strings held in memory and inflates them again, then forces a failure in the source,
 * the writer and the compressor's setup in turn. The lambda made by `from` plays the source, and
 * Collect plays the writer, whose limit makes it take short writes.
 */
#include "platform/io/gzip_stream.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/io/testing/gunzip.h"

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
  // The lambda refers to data without copying it, so the string must outlive the source. Its
  // position `at` persists between calls; once it reaches the end, n is 0, which is the
  // end-of-input signal.
  return [&data, at = size_t{0}](std::span<unsigned char> buf) mutable -> errors::Result<size_t> {
    const size_t n = std::min(buf.size(), data.size() - at);
    std::memcpy(buf.data(), data.data() + at, n);
    at += n;
    return n;
  };
}

TEST(GzipStreamTest, RoundTripsAcrossChunks) {
  std::string big;
  // Just over 300 KiB takes five reads of up to 64 KiB, then an empty one.
  for (int i = 0; big.size() < 300 * 1024; ++i) big += "line " + std::to_string(i * 7919) + "\n";
  for (const std::string& input : {std::string(), std::string("one line\n"), big}) {
    Collect out;
    ASSERT_FALSE(GzipStream(from(input), out)) << input.size();
    ASSERT_GE(out.got.size(), 10u);
    EXPECT_EQ(static_cast<unsigned char>(out.got[9]), kGzipUnknownOS) << "the header's operating system byte";
    EXPECT_EQ(io::testing::Gunzip(out.got), input) << input.size() << " bytes";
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
  // The sink takes one byte of a longer chunk and gives no error of its own, so Complete supplies
  // the text.
  shortSink.limit = 1;
  const std::string data = "some text";
  EXPECT_EQ(GzipStream(from(data), shortSink).message(), "short write");

  // zlib accepts levels -1 to 9, so 42 fails before the source is read.
  EXPECT_EQ(GzipStream(from(data), out, 42).message(), "zlib: cannot initialise the compressor");
}

}  // namespace
}  // namespace quorle::io
