/*
 * Checks connect_options_from_json as driven by json::read_from_text, in both of its input forms
 * and in its failures. In the object form, absent or null fields read as false and unknown fields
 * are ignored. In the array form, up to two booleans fill allow_invalid_certificates then
 * allow_invalid_hostnames in that order, and missing ones are false. Failures report duplicate
 * fields, overlong arrays and wrong value types by message.
 */
#include <gtest/gtest.h>

#include <ruvo_common/json/read.hpp>
#include <ruvo_common/session/connect_options.hpp>

namespace ruvo_common::session {
namespace {

using quic::connect::ConnectOptions;

TEST(ConnectOptions, ReadsTheJsonForms) {
  // A case either expects options, with error left empty, or expects no options and that exact
  // error message.
  struct Case {
    const char* text;
    std::optional<ConnectOptions> options;
    const char* error;
  } cases[] = {
      {"{}", ConnectOptions{false, false}, ""},
      {R"({"allow_invalid_hostnames": true, "other": 5})", ConnectOptions{false, true}, ""},
      {R"({"allow_invalid_certificates": true, "allow_invalid_hostnames": null})",
       ConnectOptions{true, false}, ""},
      {"[true]", ConnectOptions{true, false}, ""},
      {"[false, true]", ConnectOptions{false, true}, ""},
      {"[]", ConnectOptions{false, false}, ""},
      {R"({"allow_invalid_certificates": true, "allow_invalid_certificates": false})", std::nullopt,
       "duplicate field `allow_invalid_certificates`"},
      {"[true, true, true]", std::nullopt, "invalid length 3, expected 2 elements in sequence"},
      {R"("yes")", std::nullopt, "invalid type: string \"yes\", expected struct ConnectOptions"},
      {R"({"allow_invalid_hostnames": 1})", std::nullopt,
       "invalid type: integer `1`, expected a boolean"},
  };
  for (auto& c : cases) {
    auto r = json::read_from_text(c.text, connect_options_from_json);
    // Success cases print the error text on failure so an unexpected refusal shows its reason.
    if (c.options) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_EQ(*r, *c.options) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      // message() is compared here, while the success branch prints text().
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace ruvo_common::session
