/*
 * Tests classify_request(), which sorts a request's pseudo-headers and headers, given the API
 * versions a handler supports, into one of three outcomes: not a WebTransport CONNECT, a refusal
 * with a status code, or an acceptance carrying the API version, uid, version and draft flag.
 */
#include <gtest/gtest.h>

#include <ruvo_common/h3/bi_streams.hpp>

namespace ruvo_common::h3::bi_streams {
namespace {
using request::ApiVersion;

// A valid WebTransport CONNECT with the given path; each test changes one field from here.
PseudoHeaders connect(std::string path) {
  PseudoHeaders p;
  p.method = "CONNECT";
  p.scheme = "https";
  p.protocol = "webtransport";
  p.path = std::move(path);
  return p;
}

TEST(ClassifyRequest, WhatIsNoWebTransportConnectGets421) {
  auto base = connect("/");
  // Five copies of a valid request, each with one field wrong or absent, must all be
  // NotWebTransport.
  std::vector<PseudoHeaders> cases(5, base);
  cases[0].method = "GET";
  cases[1].scheme = "http";
  cases[2].protocol = "websocket";
  cases[3].path.reset();
  cases[4].method.reset();
  for (auto& p : cases) {
    EXPECT_EQ(classify_request(p, {}, {}), RequestClass{RequestClass::NotWebTransport{}});
  }
  // ":authority" is not looked at.
  base.authority = "anything";
  const ApiVersion v1[] = {ApiVersion::V1};
  EXPECT_TRUE(std::holds_alternative<RequestClass::Accept>(classify_request(base, {}, v1).value));
}

TEST(ClassifyRequest, RefusalsAndTheApiVersionRule) {
  const ApiVersion both[] = {ApiVersion::V1, ApiVersion::V2};
  const ApiVersion v1[] = {ApiVersion::V1};
  struct Case {
    std::string path;
    std::span<const ApiVersion> supported;
    std::string status;  // "" for Accept
    ApiVersion api = ApiVersion::V1;
  };
  // The API version comes from api-version when present, else from the major of version, where 2
  // means V2 and lower means V1, and no version counts as 0.0.0. A malformed path or version gives
  // 400, and an API version the handler does not list gives 501.
  std::vector<Case> cases = {
      {"/a b", both, "400"},
      {"/?version=2.1", both, "400"},
      {"/?api-version=v3", both, "501"},
      {"/?api-version=v2", {}, "501"},  // the client's handler supports nothing
      {"/?api-version=v2", v1, "501"},
      {"/?version=2.1.0", v1, "501"},  // major 2 without api-version: V2
      {"/?version=2.1.0", both, "", ApiVersion::V2},
      {"/?version=0.9.0", v1, "", ApiVersion::V1},
      {"/", v1, "", ApiVersion::V1},  // no version: 0.0.0, so V1
      {"/?version=2.0.0&api-version=v1", v1, "", ApiVersion::V1},
  };
  for (auto& c : cases) {
    auto cls = classify_request(connect(c.path), {}, c.supported);
    if (c.status.empty()) {
      auto* a = std::get_if<RequestClass::Accept>(&cls.value);
      ASSERT_NE(a, nullptr) << c.path;
      EXPECT_EQ(a->api_version, c.api) << c.path;
    } else {
      EXPECT_EQ(cls, RequestClass{RequestClass::Respond{c.status}}) << c.path;
    }
  }
}

TEST(ClassifyRequest, AcceptCarriesUidVersionAndTheDraftFlag) {
  const ApiVersion v2[] = {ApiVersion::V2};
  HeaderMap draft;
  ASSERT_TRUE(draft.add("sec-webtransport-http3-draft02", "1"));
  auto cls = classify_request(connect("/?uid=me&version=2.1.0"), draft, v2);
  auto* a = std::get_if<RequestClass::Accept>(&cls.value);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->uid, "me");
  EXPECT_EQ(a->version.to_string(), "2.1.0");
  EXPECT_TRUE(a->draft02);

  HeaderMap other;
  // The draft flag is set only for the value 1; "true" leaves it off.
  ASSERT_TRUE(other.add("sec-webtransport-http3-draft02", "true"));
  cls = classify_request(connect("/?version=2.1.0"), other, v2);
  EXPECT_FALSE(std::get<RequestClass::Accept>(cls.value).draft02);
}

}  // namespace
}  // namespace ruvo_common::h3::bi_streams
