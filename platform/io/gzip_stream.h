// Streaming gzip through zlib: one loop for every caller that compresses a
// stream of unknown length (the rotated log files; the reference size of a
// scrape page in the benchmarks). Whole scrape pages go through
// platform/metrics/gzip.h instead.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include "platform/errors/errors.h"
#include "platform/io/io.h"

namespace quorle::io {

// Where GzipStream takes its input from: fills the front of `buf` and says
// how many bytes it put there, 0 at the end of the input; or fails, and the
// stream fails with its error unchanged.
using GzipSource = std::function<errors::Result<size_t>(std::span<unsigned char> buf)>;

// The header's operating system byte when nothing better is known (RFC 1952).
inline constexpr int kGzipUnknownOS = 255;

// Compresses what `read` gives into one gzip member written to `out`, in
// chunks of 64 KiB each way: zlib's deflate at `level` (-1: zlib's default,
// 6), window 32 KiB, memory level 8; a header with no name, no comment,
// modification time 0 and operating system `os`. A write that takes fewer
// bytes than given fails the stream with io::Complete's error. zlib's own
// failures read "zlib: cannot initialise the compressor", "zlib: cannot set
// the gzip header" and "zlib: stream error".
errors::Error GzipStream(const GzipSource& read, Writer& out, int level = -1, int os = kGzipUnknownOS);

}  // namespace quorle::io
