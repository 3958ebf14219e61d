#include "platform/metrics/gzip.h"

#include <algorithm>
#include <limits>

namespace quorle::metrics {
namespace {
constexpr size_t kChunk = 32 * 1024;
}

GzipWriter::GzipWriter(io::Writer& out, int level) : out_(out), chunk_(kChunk, '\0') {
  // Window bits 15 + 16: the deflate stream wrapped in a gzip header and trailer.
  if (deflateInit2(&zs_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    err_ = errors::Error::New("gzip: cannot set up the compressor");
    return;
  }
  initialised_ = true;
}

GzipWriter::~GzipWriter() {
  if (initialised_) deflateEnd(&zs_);
}

errors::Error GzipWriter::pump(int flush) {
  for (;;) {
    zs_.next_out = reinterpret_cast<Bytef*>(chunk_.data());
    zs_.avail_out = static_cast<uInt>(chunk_.size());
    int rc = deflate(&zs_, flush);
    if (rc == Z_STREAM_ERROR) return errors::Error::New("gzip: compressor failed");
    size_t have = chunk_.size() - zs_.avail_out;
    if (have > 0) {
      if (errors::Error err = io::Complete(out_.Write(std::string_view(chunk_.data(), have)), have)) {
        return err;
      }
    }
    if (flush == Z_FINISH ? rc == Z_STREAM_END : zs_.avail_out != 0) return {};
  }
}

io::WriteResult GzipWriter::Write(std::string_view p) {
  if (err_) return {0, err_};
  if (closed_) return {0, errors::Error::New("gzip: write after close")};
  size_t done = 0;
  while (done < p.size()) {
    size_t n = std::min<size_t>(p.size() - done, std::numeric_limits<uInt>::max());
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.data() + done));
    zs_.avail_in = static_cast<uInt>(n);
    err_ = pump(Z_NO_FLUSH);
    if (err_) return {done, err_};
    done += n;
  }
  return {done, {}};
}

errors::Error GzipWriter::Close() {
  if (err_ || closed_) return err_;
  closed_ = true;
  zs_.next_in = nullptr;
  zs_.avail_in = 0;
  err_ = pump(Z_FINISH);
  return err_;
}

}  // namespace quorle::metrics
