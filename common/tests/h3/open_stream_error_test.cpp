/*
 * Checks that each OpenStreamError factory records its kind and the text and cause it should
 * carry. write and connection wrap a lower-layer error and take its text() and cause(), while
 * timeout and bounds bring fixed texts and no cause. LowerError is the wrapped error in both
 * wrapping cases.
 */
#include <gtest/gtest.h>

#include <ruvo_common/h3/open_stream_error.hpp>

namespace ruvo_common::h3 {
namespace {

// Stands in for the QUIC layer's errors: any type with text() and cause().
struct LowerError {
  // Fixed text and cause, so the test can confirm that both are passed through unchanged.
  std::string text() const { return "stream stopped by peer: 0x10b"; }
  // A fresh cause is built on every call, so the test compares the cause's text, not the pointer.
  std::shared_ptr<const ErrorCause> cause() const {
    return std::make_shared<const ErrorCause>("peer said no");
  }
};

TEST(OpenStreamError, TakesTheWrappedErrorsTextAndCause) {
  struct Case {
    OpenStreamError error;
    OpenStreamErrorKind kind;
    const char* text;
    const char* cause;
  };
  const Case cases[] = {
      {OpenStreamError::write(LowerError{}), OpenStreamErrorKind::Write,
       "stream stopped by peer: 0x10b", "peer said no"},
      {OpenStreamError::connection(LowerError{}), OpenStreamErrorKind::Connection,
       "stream stopped by peer: 0x10b", "peer said no"},
      {OpenStreamError::timeout(), OpenStreamErrorKind::Timeout, "deadline has elapsed", nullptr},
      {OpenStreamError::bounds(varint_bounds_exceeded()), OpenStreamErrorKind::VarIntBoundsExceeded,
       "value too large for varint encoding", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.text(), c.text);
    // A null expected cause means the error must report none.
    if (c.cause) {
      ASSERT_NE(c.error.cause(), nullptr);
      EXPECT_EQ(c.error.cause()->text(), c.cause);
    } else {
      EXPECT_EQ(c.error.cause(), nullptr);
    }
  }
}

}  // namespace
}  // namespace ruvo_common::h3
