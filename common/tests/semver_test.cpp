/*
 * Tests Version::parse on dotted major.minor.patch text with optional pre-release and build parts.
 * It also checks to_string round-trips and that each malformed text is refused with an error whose
 * text begins "invalid semantic version".
 */
#include <gtest/gtest.h>

#include <ruvo_common/semver.hpp>

namespace ruvo_common::semver {
namespace {

TEST(Semver, ReadsVersionsWithPreReleaseAndBuild) {
  auto v = Version::parse("2.1.0");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 2u);
  EXPECT_EQ(v->minor, 1u);
  EXPECT_EQ(v->patch, 0u);
  auto full = Version::parse("1.0.0-alpha.1+build.5-x");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->pre, "alpha.1");
  EXPECT_EQ(full->build, "build.5-x");
  EXPECT_EQ(full->to_string(), "1.0.0-alpha.1+build.5-x");
  // The largest 64-bit value still parses as a major number; one more, 18446744073709551616, is in
  // the refused list below.
  EXPECT_EQ(Version::parse("18446744073709551615.0.0")->major, UINT64_MAX);
}

TEST(Semver, RefusesWhatIsNoSemanticVersion) {
  // Each text breaks one rule: too few or too many parts, a prefix, leading zeros, an empty or
  // empty-dotted identifier, surrounding spaces, a non-digit number, overflow or a non-ASCII byte.
  for (const char* text :
       {"", "1", "1.2", "v1.2.3", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3+",
        "1.2.3-a..b", " 1.2.3", "1.2.3 ", "1.2.x", "18446744073709551616.0.0", "1.2.3-ä"}) {
    auto v = Version::parse(text);
    EXPECT_FALSE(v) << text;
    if (!v) {
      // Checked only after a failed parse, so a wrongly accepted text is reported by the line
      // above alone.
      EXPECT_TRUE(v.error().text().starts_with("invalid semantic version")) << text;
    }
  }
  // A numeric build identifier may have leading zeros; a pre-release one may not.
  EXPECT_TRUE(Version::parse("1.2.3+001"));
}

}  // namespace
}  // namespace ruvo_common::semver
