/*
 * Tests reading token claims from JSON and the checks made on them. Claims::from_json accepts an
 * object with named fields or a positional array, and reports errors with a line and column. The
 * read helpers turn a result into a Claims or an error text for comparison. Later tests cover
 * uri() built from adr, audience membership, and is_similar, which ignores exp, nbf, tsp and pid.
 * They also cover verify, which checks subject, audience, nbf and exp in that order against a
 * given or current time with a leeway.
 */
#include <gtest/gtest.h>

#include <ruvo_common/token/claims.hpp>

namespace ruvo_common::token {
namespace {

std::string read_error(std::string_view text) {
  auto c = Claims::from_json(text);
  return c ? "read" : c.error().text();
}

Claims read(std::string_view text) {
  auto c = Claims::from_json(text);
  EXPECT_TRUE(c) << text << ": " << c.error().text();
  // On failure an empty Claims is returned, so the test goes on after recording the error.
  return c ? *c : Claims{};
}

TEST(Claims, ReadsTheMinimalObjectAndEveryField) {
  Claims minimal = read(R"({"uid": "u", "rid": "r"})");
  EXPECT_EQ(minimal.uid, "u");
  EXPECT_EQ(minimal.rid, OneOrMany<std::string>("r"));
  // Only uid and rid are required; every other field is optional.
  EXPECT_FALSE(minimal.cid || minimal.nsp || minimal.adr || minimal.ups || minimal.sub ||
               minimal.aud || minimal.exp || minimal.nbf || minimal.tgs || minimal.tsp ||
               minimal.pid);

  // This object also shows the looser rules. Unknown fields such as foo are skipped. aud may mix a
  // plain name with an object holding the name and null. nbf may be negative, and pid reaches the
  // u32 maximum.
  Claims full = read(R"({"uid":"u","cid":"c","rid":["a","b"],"nsp":"n","adr":"h:1","ups":"p",
      "sub":"connect","aud":["gateway",{"sfu":null}],"exp":1700000000,"nbf":-1,"tgs":["t"],
      "tsp":0,"pid":4294967295,"foo":{"x":[1]}})");
  EXPECT_EQ(full.cid, "c");
  EXPECT_EQ(full.rid, OneOrMany<std::string>(std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full.sub, OneOrMany<Subject>(Subject::Connect));
  EXPECT_EQ(full.aud, OneOrMany<Audience>(std::vector{Audience::Gateway, Audience::Sfu}));
  EXPECT_EQ(full.exp->to_rfc3339(), "2023-11-14T22:13:20Z");
  EXPECT_EQ(full.nbf->to_rfc3339(), "1969-12-31T23:59:59Z");
  EXPECT_EQ(full.tgs, std::vector<std::string>{"t"});
  EXPECT_EQ(full.tsp->timestamp(), 0);
  EXPECT_EQ(full.pid, api::PeerId(4294967295u));

  // An explicit null leaves an optional field unset, the same as leaving it out.
  Claims nulls = read(R"({"uid":"u","rid":"r","cid":null,"sub":null,"aud":null,"exp":null,
      "tgs":null,"pid":null})");
  EXPECT_FALSE(nulls.cid || nulls.sub || nulls.aud || nulls.exp || nulls.tgs || nulls.pid);
  // An empty aud array is kept as an empty list, distinct from an absent aud.
  EXPECT_EQ(read(R"({"uid":"u","rid":"r","aud":[]})").aud,
            OneOrMany<Audience>(std::vector<Audience>{}));
  EXPECT_EQ(read(R"({"uid":"u","rid":"r","pid":0})").pid, api::PeerId(0));
}

TEST(Claims, ReadsTheArrayForm) {
  // Positions follow uid, cid, rid, nsp, adr, ups, sub, aud, exp, nbf, tgs, tsp, pid. This
  // 11-element array stops after tgs, so tsp and pid stay unset.
  Claims c = read(R"(["u", null, "r", null, "h", null, null, "sfu", 5, null, null])");
  EXPECT_EQ(c.uid, "u");
  EXPECT_EQ(c.adr, "h");
  EXPECT_EQ(c.aud, OneOrMany<Audience>(Audience::Sfu));
  EXPECT_EQ(c.exp->timestamp(), 5);
  EXPECT_FALSE(c.tsp);
  // With all 13 elements, position 11 is tsp and position 12 is pid.
  EXPECT_EQ(read(R"(["u",null,"r",null,null,null,null,null,null,null,null,7,9])").pid,
            api::PeerId(9));
}

TEST(Claims, ErrorTexts) {
  struct Case {
    std::string_view text, error;
  };
  // Columns count from 1 and point at the last character read. For a missing field that is the
  // closing brace, e.g. column 12 in {"rid": "r"}. For a duplicate it is the closing quote of the
  // repeated name. uid is reported missing before rid.
  const Case cases[] = {
      {R"({"rid": "r"})", "missing field `uid` at line 1 column 12"},
      {R"({})", "missing field `uid` at line 1 column 2"},
      {R"({"uid": "u"})", "missing field `rid` at line 1 column 12"},
      {R"({"uid": "u", "rid": "r", "uid": "v"})", "duplicate field `uid` at line 1 column 30"},
      {R"({"uid":"u","rid":"r","exp":1,"exp":2})", "duplicate field `exp` at line 1 column 34"},
      {R"({"uid":"u","rid":"r","tsp":null,"tsp":null})",
       "duplicate field `tsp` at line 1 column 37"},
      {R"({"uid": 5, "rid": "r"})",
       "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"uid": null, "rid": "r"})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"uid": "u", "rid": 5})",
       "data did not match any variant of untagged enum OneOrMany at line 1 column 21"},
      {R"({"uid": "u", "rid": ["a", 1]})",
       "data did not match any variant of untagged enum OneOrMany at line 1 column 28"},
      {R"({"uid": "u", "rid": null})",
       "data did not match any variant of untagged enum OneOrMany at line 1 column 24"},
      {R"({"uid":"u","rid":"r","aud":"SFU"})",
       "data did not match any variant of untagged enum OneOrMany at line 1 column 32"},
      {R"({"uid":"u","rid":"r","aud":["sfu","x"]})",
       "data did not match any variant of untagged enum OneOrMany at line 1 column 38"},
      {R"({"uid":"u","rid":"r","sub":"other"})",
       "data did not match any variant of untagged enum OneOrMany at line 1 column 34"},
      {R"({"uid":"u","rid":"r","sub":{"connect":1}})",
       "data did not match any variant of untagged enum OneOrMany at line 1 column 40"},
      {R"({"uid":"u","rid":"r","exp":1.7e9})",
       "invalid type: floating point `1700000000.0`, expected a unix timestamp in seconds at line "
       "1 column 32"},
      {R"({"uid":"u","rid":"r","exp":"1"})",
       "invalid type: string \"1\", expected a unix timestamp in seconds at line 1 column 30"},
      {R"({"uid":"u","rid":"r","exp":8210266876800})",
       "value is not a legal timestamp: 8210266876800 at line 1 column 40"},
      {R"({"uid":"u","rid":"r","nbf":-8334601315201})",
       "value is not a legal timestamp: -8334601315201 at line 1 column 41"},
      {R"({"uid":"u","rid":"r","pid":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 37"},
      {R"({"uid":"u","rid":"r","pid":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 29"},
      {R"({"uid":"u","rid":"r","tgs":"t"})",
       "invalid type: string \"t\", expected a sequence at line 1 column 30"},
      {R"({"uid":"u","rid":"r","tgs":["a",2]})",
       "invalid type: integer `2`, expected a string at line 1 column 33"},
      {R"({"uid":"u","rid":"r","cid":1})",
       "invalid type: integer `1`, expected a string at line 1 column 28"},
      {R"(["u", null, "r"])",
       "invalid length 3, expected struct Claims with 13 elements at line 1 column 16"},
      {R"(["u",null,"r",null,null,null,null,null])",
       "invalid length 10, expected struct Claims with 13 elements at line 1 column 39"},
      {R"(["u",null,"r",null,null,null,null,null,null,null])",
       "invalid length 10, expected struct Claims with 13 elements at line 1 column 49"},
      {R"(["u",null,"r",null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 14, expected 13 elements in sequence at line 1 column 69"},
      {R"("u")", "invalid type: string \"u\", expected struct Claims at line 1 column 3"},
      {R"({"uid":"u","rid":"r"} x)", "trailing characters at line 1 column 23"},
      {"{\"uid\":\"u\",\n \"rid\":\n 7}",
       "data did not match any variant of untagged enum "
       "OneOrMany at line 3 column 2"},
  };
  // Other rules these cases show: duplicates are refused even when both values are null, and names
  // are case sensitive. One bad element rejects a whole array. Timestamps must be integers within
  // the UtcDateTime range, so one past either end fails. pid must fit in u32, tgs has no
  // single-string form, and newlines advance the line count.
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(Claims, Uri) {
  // adr is a host with an optional port and path, and uri() gives it the https scheme.
  auto with_port = read(R"({"uid":"u","rid":"r","adr":"voice.example.com:4433"})").uri();
  ASSERT_TRUE(with_port);
  EXPECT_EQ(with_port->scheme(), "https");
  EXPECT_EQ(with_port->host(), "voice.example.com");
  EXPECT_EQ(with_port->port(), 4433);
  auto with_path = read(R"({"uid":"u","rid":"r","adr":"127.0.0.1/sfu/1"})").uri();
  ASSERT_TRUE(with_path);
  EXPECT_EQ(with_path->path(), "/sfu/1");
  // An absent adr, an empty one, or one containing a space gives no uri.
  EXPECT_FALSE(read(R"({"uid":"u","rid":"r"})").uri());
  EXPECT_FALSE(read(R"({"uid":"u","rid":"r","adr":""})").uri());
  EXPECT_FALSE(read(R"({"uid":"u","rid":"r","adr":"a b"})").uri());
}

TEST(Claims, IsInAudience) {
  struct Case {
    std::string_view aud;
    bool sfu;
  };
  const Case cases[] = {{R"("sfu")", true},
                        {R"(["gateway", "sfu"])", true},
                        {R"("gateway")", false},
                        {R"([])", false}};
  for (const Case& c : cases) {
    Claims claims = read(std::string(R"({"uid":"u","rid":"r","aud":)") + std::string(c.aud) + "}");
    // The second argument is what an absent aud yields, as the two checks below show. A present
    // aud must list Sfu, so an empty list fails.
    EXPECT_EQ(claims.is_in_audience(Audience::Sfu, true), c.sfu) << c.aud;
  }
  Claims absent = read(R"({"uid":"u","rid":"r"})");
  EXPECT_TRUE(absent.is_in_audience(Audience::Sfu, true));
  EXPECT_FALSE(absent.is_in_audience(Audience::Sfu, false));
}

TEST(Claims, IsSimilar) {
  auto claims = [](std::string_view extra) {
    return read(std::string(R"({"uid":"u","rid":"r","cid":"c")") + std::string(extra) + "}");
  };
  struct Case {
    std::string_view a, b;
    bool similar;
  };
  // Time fields and pid never affect similarity, but the form of every compared list does: order,
  // duplicates, a single value versus a one-element array, and an empty tgs versus none. The
  // object {"sfu":null} reads as the single value sfu, so it matches "sfu".
  const Case cases[] = {
      {R"(,"exp":1,"nbf":2,"tsp":3,"pid":4)", R"(,"exp":9,"nbf":8,"tsp":7,"pid":6)", true},
      {R"(,"exp":1)", "", true},
      {"", R"(,"nsp":"n")", false},
      {R"(,"adr":"a")", R"(,"adr":"b")", false},
      {R"(,"ups":"x")", R"(,"ups":"x")", true},
      {R"(,"aud":["sfu","gateway"])", R"(,"aud":["gateway","sfu"])", false},
      {R"(,"aud":"sfu")", R"(,"aud":["sfu"])", false},
      {R"(,"aud":"sfu")", R"(,"aud":{"sfu":null})", true},
      {R"(,"sub":"connect")", R"(,"sub":["connect"])", false},
      {R"(,"sub":["connect"])", R"(,"sub":["connect"])", true},
      {R"(,"sub":["connect"])", R"(,"sub":["connect","connect"])", false},
      {R"(,"tgs":["a","b"])", R"(,"tgs":["a","b"])", true},
      {R"(,"tgs":["a","b"])", R"(,"tgs":["b","a"])", false},
      {R"(,"tgs":[])", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(claims(c.a).is_similar(claims(c.b)), c.similar) << c.a << " vs " << c.b;
    // Each pair is tried both ways, so the result must not depend on which side makes the call.
    EXPECT_EQ(claims(c.b).is_similar(claims(c.a)), c.similar) << c.b << " vs " << c.a;
  }
  // rid as a string and rid as a one-element array also differ, as does a different uid.
  EXPECT_FALSE(read(R"({"uid":"u","rid":"r"})").is_similar(read(R"({"uid":"u","rid":["r"]})")));
  EXPECT_FALSE(read(R"({"uid":"u","rid":"r"})").is_similar(read(R"({"uid":"v","rid":"r"})")));
}

TEST(Claims, ChecksAtTheirTimeBoundaries) {
  const auto now = *time::UtcDateTime::from_timestamp(1'700'000'000);
  const auto zero = time::Duration();
  auto check = [&](std::string_view extra, time::Duration leeway,
                   std::optional<time::UtcDateTime> at, Audience audience = Audience::Sfu) {
    Claims c = read(std::string(R"({"uid":"u","rid":"r")") + std::string(extra) + "}");
    // verify takes a leeway, the audience to require and an optional time, and its error texts are
    // compared whole.
    auto r = c.verify(leeway, audience, at);
    return r ? std::string("ok") : r.error().text();
  };
  struct Case {
    std::string_view extra;
    time::Duration leeway;
    std::string_view result;
  };
  // exp is exclusive and nbf inclusive: at exp itself the token has expired by P0D, while at nbf
  // it is valid. Lateness is now minus exp, e.g. 1'700'000'000 - 1'699'999'970 = 30 s.
  const Case cases[] = {
      {R"(,"exp":1700000000)", zero, "token has expired; P0D too late"},
      {R"(,"exp":1699999970)", zero, "token has expired; PT30S too late"},
      {R"(,"exp":1700000001)", zero, "ok"},
      {R"(,"nbf":1700000000)", zero, "ok"},
      {R"(,"nbf":1700000001)", zero, "token is not yet valid; PT1S too early"},
      {R"(,"exp":1699999941)", time::Duration::seconds(60), "ok"},
      {R"(,"exp":1699999940)", time::Duration::seconds(60), "token has expired; PT60S too late"},
      {R"(,"nbf":1700000060)", time::Duration::seconds(60), "ok"},
      {R"(,"nbf":1700000061)", time::Duration::seconds(60),
       "token is not yet valid; PT61S too early"},
      {R"(,"exp":1700000100)", time::Duration::seconds(-100),
       "token has expired; -PT100S too late"},
      {R"(,"sub":[])", zero, "token has invalid subject"},
      {R"(,"sub":[],"aud":"gateway")", zero, "token has invalid subject"},  // subject first
      {R"(,"sub":"connect")", zero, "ok"},
      {"", zero, "ok"},
      {R"(,"aud":"sfu")", zero, "ok"},
      {R"(,"aud":["gateway","sfu"])", zero, "ok"},
      {R"(,"aud":"gateway")", zero, "token has invalid audience"},
      {R"(,"aud":[])", zero, "token has invalid audience"},
      {R"(,"aud":"gateway","nbf":1800000000)", zero, "token has invalid audience"},
      {R"(,"nbf":1700000001,"exp":1)", zero, "token is not yet valid; PT1S too early"},
      {R"(,"tsp":1)", zero, "ok"},
  };
  // Leeway widens both bounds, yet the reported gap is the raw one. With 60 s, exp 1'699'999'941
  // is 59 s late and accepted, while 1'699'999'940 is 60 s late and refused as PT60S. A negative
  // leeway narrows the window, so an exp 100 s ahead counts as -PT100S too late. The mixed cases
  // show subject is checked before audience, audience before nbf, and nbf before exp; tsp plays no
  // part.
  for (const Case& c : cases) EXPECT_EQ(check(c.extra, c.leeway, now), c.result) << c.extra;

  // Sub-second instants: half a second before "nbf" is already too early, and half a second
  // before "exp" is still valid.
  const auto half_before = *time::UtcDateTime::from_timestamp(1'699'999'999, 500'000'000);
  // With no leeway the sub-second part of the time counts.
  EXPECT_EQ(check(R"(,"nbf":1700000000)", zero, half_before),
            "token is not yet valid; PT0.5S too early");
  EXPECT_EQ(check(R"(,"exp":1700000000)", zero, half_before), "ok");
  // Without a time, the clock is read.
  EXPECT_EQ(check(R"(,"exp":1000)", zero, std::nullopt).substr(0, 18), "token has expired;");
  // 8'210'266'876'799 is the largest legal timestamp, one below the value refused in ErrorTexts.
  EXPECT_EQ(check(R"(,"exp":8210266876799)", zero, std::nullopt), "ok");
}

}  // namespace
}  // namespace ruvo_common::token
