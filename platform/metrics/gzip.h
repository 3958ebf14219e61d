// A gzip stream over any byte sink, for compressed scrape responses.
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/io/io.h"

namespace quorle::metrics {

// Compresses what is written into gzip format and passes the compressed bytes
// on to `out` in chunks. Close writes the rest and the trailer. After a
// failure of `out` every later call returns that failure. Not thread-safe.
class GzipWriter : public io::Writer {
 public:
  explicit GzipWriter(io::Writer& out, int level = Z_DEFAULT_COMPRESSION);
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  io::WriteResult Write(std::string_view p) override;
  // Ends the stream; a second call does nothing.
  errors::Error Close();

 private:
  // Runs deflate with `flush` until it needs more input (or, for Z_FINISH,
  // until the stream ends), passing every full chunk on to out_.
  errors::Error pump(int flush);

  io::Writer& out_;
  z_stream zs_{};
  bool initialised_ = false;
  bool closed_ = false;
  errors::Error err_;
  std::string chunk_;
};

}  // namespace quorle::metrics
