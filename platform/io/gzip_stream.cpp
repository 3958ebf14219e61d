/*
 * Pulls input in chunks, deflates each one and pushes the packed bytes to the writer until the
 * source reports its end. The outer loop feeds the compressor and the inner loop drains it. A
 * failure ends the stream at once, so the writer may already hold part of a gzip member.
 */
#include "platform/io/gzip_stream.h"

#include <zlib.h>

#include <memory>
#include <string_view>
#include <vector>

namespace quorle::io {

errors::Error GzipStream(const GzipSource& read, Writer& out, int level, int os) {
  // Big enough that a log file of a few MB takes few system calls, small
  // enough to sit beside whatever the caller holds.
  constexpr size_t kChunk = 64 * 1024;
  std::vector<unsigned char> in(kChunk), packed(kChunk);
  z_stream zs{};
  // Adding 16 to the 15 window bits makes zlib write a gzip wrapper instead of its own.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return errors::Error::New("zlib: cannot initialise the compressor");
  }
  std::unique_ptr<z_stream, int (*)(z_stream*)> end(&zs, &deflateEnd);
  gz_header header{};
  header.os = os;
  // zlib keeps the pointer, so header must live until the last deflate call.
  if (deflateSetHeader(&zs, &header) != Z_OK) return errors::Error::New("zlib: cannot set the gzip header");
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    auto got = read(std::span<unsigned char>(in));
    if (!got) return got.error();
    // The empty read still gets a pass through deflate, which writes the trailer; empty input thus
    // gives a valid gzip member.
    if (got.value() == 0) flush = Z_FINISH;
    zs.next_in = in.data();
    zs.avail_in = static_cast<uInt>(got.value());
    do {
      zs.next_out = packed.data();
      zs.avail_out = static_cast<uInt>(packed.size());
      if (deflate(&zs, flush) == Z_STREAM_ERROR) return errors::Error::New("zlib: stream error");
      const std::string_view chunk(reinterpret_cast<const char*>(packed.data()), packed.size() - zs.avail_out);
      // A full output buffer may mean more is pending. Once deflate leaves space, it has used up
      // the input and `in` can be refilled.
      if (auto err = Complete(out.Write(chunk), chunk.size())) return err;
    } while (zs.avail_out == 0);
  }
  return {};
}

}  // namespace quorle::io
