/*
 * Checks that wrapping builds the joined message while each wrapped error stays findable by
 * identity, and checks the errno texts and codes.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tallo {
namespace {

TEST(ErrorTest, WrappingKeepsMessageAndIdentity) {
  static const Error kDistinguished = Error::New("pkg: nothing stored");
  const Error inner = Error::Prefix("keystore: load", kDistinguished);
  const Error outer = Error::Prefix("read pairing secret", inner);
  EXPECT_EQ(outer.Message(), "read pairing secret: keystore: load: pkg: nothing stored");
  EXPECT_TRUE(outer.Is(kDistinguished));
  EXPECT_TRUE(outer.Is(inner));
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), inner.Message());

  // Same text, different identity.
  const Error lookalike = Error::New("pkg: nothing stored");
  // A new error with identical text is a different node, so Is rejects it in both directions.
  EXPECT_FALSE(outer.Is(lookalike));
  EXPECT_FALSE(lookalike.Is(kDistinguished));
}

TEST(ErrorTest, WrapWithTextAfterTheCause) {
  const Error cause = Error::New("exit status 1");
  const Error e =
      Error::Wrap("keystore: add-generic-password: " + cause.Message() + ": denied", cause);
  EXPECT_EQ(e.Message(), "keystore: add-generic-password: exit status 1: denied");
  EXPECT_TRUE(e.Is(cause));
}

TEST(ErrorTest, ErrnoTexts) {
  EXPECT_EQ(Error::FromErrno(ENOENT).Message(), "no such file or directory");
  // The op and path join with a space before ': ', and Errno reaches ECONNREFUSED through the
  // Prefix wrapper's cause.
  const Error e = Error::FromErrno(ECONNREFUSED, "dial unix", "/x.sock");
  EXPECT_EQ(e.Message(), "dial unix /x.sock: connection refused");
  EXPECT_EQ(e.Errno(), ECONNREFUSED);
}

}  // namespace
}  // namespace tallo
