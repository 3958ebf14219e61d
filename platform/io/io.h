// Byte sinks: the one interface through which the logger writes its lines
// and through which handlers write response bodies.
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

}  // namespace quorle::io
