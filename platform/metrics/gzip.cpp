#include "platform/metrics/gzip.h"

#include <libdeflate.h>

#include <memory>

namespace quorle::metrics {
namespace {

struct FreeCompressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

errors::Result<std::string> Gzip(std::string_view data, int level) {
  // A compressor per call: scrapes run at the same time, and one is not
  // shared between threads. Making one costs an allocation, not a pass.
  std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor(libdeflate_alloc_compressor(level));
  if (!compressor) return errors::Errorf("gzip: cannot set up the compressor at level %d", level);
  // The bound is about the input's size, but only the pages the compressed
  // bytes are written to are ever touched: the buffer is left uninitialised
  // and the result copied out at its own size.
  const size_t bound = libdeflate_gzip_compress_bound(compressor.get(), data.size());
  auto buffer = std::make_unique_for_overwrite<char[]>(bound);
  const size_t n = libdeflate_gzip_compress(compressor.get(), data.data(), data.size(), buffer.get(), bound);
  if (n == 0) return errors::Error::New("gzip: the compressed page does not fit its bound");
  return std::string(buffer.get(), n);
}

}  // namespace quorle::metrics
