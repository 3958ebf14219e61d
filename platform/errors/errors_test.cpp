/*
 * Pins down how errors are built, compared and classified. The cases cover the empty Error,
 * formatting beyond the stack buffer, both states of Result, the errno mapping, and which ways of
 * adding context keep the kind. The errno texts are compared literally, so they depend on the C
 * library's wording and on an untranslated locale.
 */
#include "platform/errors/errors.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace quorle::errors {
namespace {

TEST(ErrorsTest, EmptyErrorIsSuccess) {
  Error err;
  EXPECT_TRUE(err.ok());
  EXPECT_FALSE(err);
  EXPECT_EQ(err.message(), "");
}

TEST(ErrorsTest, ErrorfFormatsLongTexts) {
  // With the 23-character prefix the text has 1023 characters, too many for Vsprintf's 256-byte
  // buffer, so this takes its second, allocating pass.
  std::string big(1000, 'x');
  Error err = Errorf("get domains failed,err:%s", big.c_str());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "get domains failed,err:" + big);
  // An error with an empty text is still a failure.
  EXPECT_TRUE(Error::New(""));
}

TEST(ErrorsTest, ResultHoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 7);
  // On a good Result, error() makes an empty Error instead of reading the variant, which would
  // throw for the alternative it does not hold.
  EXPECT_TRUE(good.error().ok());

  Result<int> bad = Error::New("boom");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "boom");
}

TEST(ErrorsTest, ErrnoText) { EXPECT_EQ(ErrnoText(ENOENT), "No such file or directory"); }

TEST(ErrorsTest, FromErrnoGivesTextAndKind) {
  struct Case {
    int errnum;
    ErrnoCase textCase;
    std::string want;
    Kind kind;
  };
  // ENOSPC and EINVAL have no case in ErrnoKind and check its default, kIO.
  const Case cases[] = {
      {ENOENT, ErrnoCase::kAsSystem, "open /x: No such file or directory", Kind::kNotFound},
      {ENOENT, ErrnoCase::kLower, "open /x: no such file or directory", Kind::kNotFound},
      {ENOTDIR, ErrnoCase::kAsSystem, "open /x: Not a directory", Kind::kNotFound},
      {EACCES, ErrnoCase::kAsSystem, "open /x: Permission denied", Kind::kPermission},
      {EPERM, ErrnoCase::kLower, "open /x: operation not permitted", Kind::kPermission},
      {ECONNREFUSED, ErrnoCase::kAsSystem, "open /x: Connection refused", Kind::kRefused},
      {ETIMEDOUT, ErrnoCase::kAsSystem, "open /x: Connection timed out", Kind::kTimeout},
      {ENOSPC, ErrnoCase::kAsSystem, "open /x: No space left on device", Kind::kIO},
      {EINVAL, ErrnoCase::kAsSystem, "open /x: Invalid argument", Kind::kIO},
  };
  for (const Case& c : cases) {
    Error err = FromErrno(c.errnum, "open /x", c.textCase);
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(err.kind(), c.kind) << c.want << ": " << KindName(err.kind());
  }
}

TEST(ErrorsTest, KindTravelsThroughWrapOnly) {
  Error low = Error::New(Kind::kTimeout, "i/o timeout");
  // Wrap adds no separator of its own, so the context has to end in ": ".
  Error wrapped = Wrap("dial: ", low);
  EXPECT_EQ(wrapped.message(), "dial: i/o timeout");
  EXPECT_EQ(wrapped.kind(), Kind::kTimeout);
  // A new error made from the text alone is of no particular kind.
  EXPECT_EQ(Errorf("dial: %s", low.message().c_str()).kind(), Kind::kOther);
  EXPECT_EQ(Error::New("x").kind(), Kind::kOther);
  // Equal errors have the same text and the same kind.
  EXPECT_EQ(wrapped, Error::New(Kind::kTimeout, "dial: i/o timeout"));
  // The texts match here; only the kinds differ, kTimeout against kOther.
  EXPECT_FALSE(wrapped == Error::New("dial: i/o timeout"));
  EXPECT_EQ(Error(), Error());
}

}  // namespace
}  // namespace quorle::errors
