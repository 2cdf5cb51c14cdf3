#include "common/Error.h"

#include <gtest/gtest.h>

#include "common/Result.h"

namespace tavrin {
namespace {

TEST(Error, NilPrintsNilAndIsFalse) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Message(), "<nil>");
  EXPECT_FALSE(e.IsTimeout());
}

TEST(Error, KindSurvivesAnyNumberOfWraps) {
  const struct {
    ErrorKind kind;
    bool (Error::*probe)() const;
  } cases[] = {{ErrorKind::Timeout, &Error::IsTimeout},
               {ErrorKind::EndOfStream, &Error::IsEndOfStream},
               {ErrorKind::Canceled, &Error::IsCanceled}};
  for (const auto& c : cases) {
    Error e = Error::New("root", c.kind);
    for (int i = 0; i < 5; ++i) e = Error::Wrap("layer: ", e);
    EXPECT_TRUE((e.*c.probe)());
    EXPECT_EQ(e.Message(), "layer: layer: layer: layer: layer: root");
    EXPECT_EQ(e.Kind(), ErrorKind::Generic);  // only the root carries the kind
  }
  EXPECT_FALSE(Error::Wrap("x: ", Error::New("plain")).IsTimeout());
}

TEST(Error, WithCauseKeepsOwnTextAndCause) {
  const Error cause = Error::New("EOF", ErrorKind::EndOfStream);
  const Error e = Error::WithCause("service disconnected", cause);
  EXPECT_EQ(e.Message(), "service disconnected");
  EXPECT_TRUE(e.IsEndOfStream());
  EXPECT_EQ(e.Cause().Message(), "EOF");
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 7;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  EXPECT_FALSE(ok.error());
  Result<int> bad = Error::New("boom");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "boom");
}

}  // namespace
}  // namespace tavrin
