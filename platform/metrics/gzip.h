// Gzip for scrape pages: the whole page compressed in one call.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace quorle::metrics {

// The level pages are compressed at: the fastest. On a page of 500 domains
// with two interfaces each (1 MB of text) it takes about 16 million
// instructions and gives 66.6 KB where the streaming level 6 of before took
// 64 million for 63.5 KB; the next level that compresses better (5) costs
// 36 million for 58.7 KB.
inline constexpr int kGzipLevel = 1;

// `data` as one gzip member (header, deflate stream, trailer) compressed at
// `level` (1 to 12). It does not stream: the input is needed whole, and the
// result is held whole beside it (a tenth or less of a page's size). Fails
// only when the compressor's memory cannot be had or `level` is out of range.
errors::Result<std::string> Gzip(std::string_view data, int level = kGzipLevel);

}  // namespace quorle::metrics
