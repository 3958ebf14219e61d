#include "platform/utf8/utf8.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace quorle::utf8 {
namespace {

using namespace std::string_literals;

// The edges of well-formed UTF-8: each lead byte's range of second bytes,
// and every way a sequence can be ill-formed.
TEST(Utf8Test, DecodeRuneTable) {
  struct Case {
    std::string in;
    size_t want;  // 0: ill-formed at the first byte
    char32_t cp;
  };
  const Case cases[] = {
      {"a", 1, U'a'},
      {"\0x"s, 1, 0},
      {"\x7f", 1, 0x7F},
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7FF},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xed\x9f\xbf", 3, 0xD7FF},
      {"\xee\x80\x80", 3, 0xE000},
      {"\xef\xbf\xbf", 3, 0xFFFF},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbfz", 4, 0x10FFFF},
      {"", 0, 0},
      {"\x80", 0, 0},              // stray continuation byte
      {"\xc0\x80", 0, 0},          // overlong NUL
      {"\xc1\xbf", 0, 0},          // overlong
      {"\xc2", 0, 0},              // cut short
      {"\xc2\x41", 0, 0},          // not a continuation byte
      {"\xe0\x9f\xbf", 0, 0},      // overlong
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xe1\x80", 0, 0},          // cut short
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong
      {"\xf4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xf1\x80\x80", 0, 0},      // cut short
      {"\xff", 0, 0},
  };
  for (const Case& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(DecodeRune(c.in, cp), c.want) << testing::PrintToString(c.in);
    if (c.want > 0) {
      EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.in);
    }
  }
}

TEST(Utf8Test, InvalidAtTable) {
  struct Case {
    std::string in;
    size_t want;
  };
  const Case cases[] = {
      {"", std::string_view::npos},
      {"plain ascii", std::string_view::npos},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", std::string_view::npos},
      {"ab\xc3", 2},
      {"ab\xed\xa0\x80z", 2},
      {"\xe2\x82\xac\xe2\x82", 3},
      {"x\xf4\x90\x80\x80", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InvalidAt(c.in), c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(Valid(c.in), c.want == std::string_view::npos) << testing::PrintToString(c.in);
  }
}

TEST(Utf8Test, QuoteNeverSplitsASequence) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"short", 5, "short"},
      {"abcdef", 3, "abc...(6 bytes)"},
      {"ab\xe2\x82\xac", 3, "ab...(5 bytes)"},     // the euro sign is not cut
      {"ab\xe2\x82\xac", 4, "ab...(5 bytes)"},
      {"ab\xe2\x82\xacz", 5, "ab\xe2\x82\xac...(6 bytes)"},
      {"ab\x82\x82\x82z", 3, "ab\x82...(6 bytes)"},  // ill-formed bytes are cut as they are
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in, c.max), c.want) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace quorle::utf8
