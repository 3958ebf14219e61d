// Gzip for scrape pages: the whole page compressed in one call.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace quorle::metrics {

// The level text pages are compressed at: the fastest. On the text page of
// 500 domains with two interfaces each (1 MB) it takes about 16 million
// instructions and gives 3.5 to 5.3 % more bytes than the streaming zlib
// level 6 of before (the counters' digits change from page to page), which
// took 64 million; the next level that compresses better (5) costs 36
// million for 8 % fewer bytes than zlib's.
inline constexpr int kGzipLevel = 1;

// The level protocol-buffer pages are compressed at. The fastest level
// leaves them 5 to 6 % larger than zlib's level 6 did; level 5 makes them
// 10 % smaller for 28 million instructions (the fastest: 12 million) on the
// 680 KB page of 500 domains, which still keeps such a scrape far cheaper
// than its message objects and zlib made it.
inline constexpr int kGzipLevelProto = 5;

// `data` as one gzip member (header, deflate stream, trailer) compressed at
// `level` (1 to 12). It does not stream: the input is needed whole, and the
// result is held whole beside it (a tenth or less of a page's size). Fails
// only when the compressor's memory cannot be had or `level` is out of range.
errors::Result<std::string> Gzip(std::string_view data, int level = kGzipLevel);

}  // namespace quorle::metrics
