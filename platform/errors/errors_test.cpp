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
  EXPECT_TRUE(good.error().ok());

  Result<int> bad = Error::New("boom");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "boom");
}

TEST(ErrorsTest, ErrnoText) { EXPECT_EQ(ErrnoText(ENOENT), "No such file or directory"); }

}  // namespace
}  // namespace quorle::errors
