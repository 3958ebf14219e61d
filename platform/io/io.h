// Byte sinks: the one interface through which lines are written to a log
// and response bodies to a client.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/errors/errors.h"

namespace quorle::io {

// What one Write call achieved: how many bytes went out, and the failure if
// not all of them did.
struct WriteResult {
  size_t n = 0;
  errors::Error err;
};

// Anything bytes can be written to. Each Write is one call into the sink;
// implementations say whether they are safe to call from several threads.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual WriteResult Write(std::string_view p) = 0;
};

// The failure of a write that was to take `want` bytes: its own error, or
// "short write" when it took fewer without saying why; empty when all went.
inline errors::Error Complete(const WriteResult& result, size_t want) {
  if (result.err) return result.err;
  if (result.n != want) return errors::Error::New("short write");
  return {};
}

}  // namespace quorle::io
