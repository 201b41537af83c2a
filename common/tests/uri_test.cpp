/*
 * Tests Uri: parse reads an absolute URI with a host into its parts and returns nothing for any
 * other text, while parse_https also refuses schemes other than https. The scheme comes back
 * lowercase, the host keeps its case, percent escapes stay undecoded, and a missing port falls
 * back to the scheme's default.
 */
#include <gtest/gtest.h>

#include <ruvo_common/uri.hpp>

namespace ruvo_common::uri {
namespace {

TEST(Uri, ReadsTheParts) {
  // The query may hold "/" and "?", and the fragment is left out of path_and_query.
  auto u = Uri::parse("HTTPS://user:pw@Example.com:4433/a/b%20c?x=1&y=/?#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->host(), "Example.com");
  EXPECT_EQ(u->port(), 4433);
  EXPECT_EQ(u->authority(), "user:pw@Example.com:4433");
  EXPECT_EQ(u->path(), "/a/b%20c");
  EXPECT_EQ(u->query(), "x=1&y=/?");
  EXPECT_EQ(u->fragment(), "frag");
  EXPECT_EQ(u->path_and_query(), "/a/b%20c?x=1&y=/?");

  auto v6 = Uri::parse_https("https://[::1]:443");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host(), "::1");
  EXPECT_TRUE(v6->host_is_ip_literal());
  // An empty path reads as "/" in path_and_query, but to_string does not add it.
  EXPECT_EQ(v6->path_and_query(), "/");
  EXPECT_EQ(v6->to_string(), "https://[::1]:443");

  auto plain = Uri::parse_https("https://127.0.0.1");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port(), std::nullopt);
  EXPECT_EQ(plain->port_or_default(), 443);
  EXPECT_EQ(Uri::parse("http://h")->port_or_default(), 80);
}

TEST(Uri, RefusesWhatIsNotAnAbsoluteUriWithAHost) {
  // Covers a missing or empty host, a bad or missing scheme, ports out of range (99999), empty or
  // not numeric, bad percent escapes, control and quote characters, spaces, and malformed
  // bracketed IPv6.
  const std::string_view bad[] = {
      "https://",       "https://:443",  "https:///path",   "example.com",  "https:/x",
      "://x",           "1https://x",    "https://h:99999", "https://h:",   "https://h:4a",
      "https://h h",    "https://h/%zz", "https://h/\x7f",  "https://[::1", "https://[zz]",
      "https://[::1]x", "https://h?\"",  "ht tp://h",       "https://a\"b", "https://[1:2::3::4]",
  };
  for (auto text : bad) EXPECT_FALSE(Uri::parse(text)) << text;
  EXPECT_FALSE(Uri::parse_https("http://h"));
  // Schemes other than http and https are accepted by parse.
  EXPECT_TRUE(Uri::parse("wss://h"));
}

}  // namespace
}  // namespace ruvo_common::uri
