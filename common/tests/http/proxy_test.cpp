#include <gtest/gtest.h>

#include <map>
#include <ruvo_common/http/proxy.hpp>
#include <ruvo_common/http/shared_client.hpp>
#include <ruvo_common/log.hpp>

namespace ruvo_common::http {
namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(HttpProxy, ParseProxyUrl) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> normalized;  // none: InvalidProxy
  };
  const Case cases[] = {
      {"http://proxy.local:3128", "http://proxy.local:3128/"},
      {"proxy.local:3128", "http://proxy.local:3128/"},  // no scheme means http
      {"HTTPS://Proxy.Local", "https://Proxy.Local/"},
      {"socks5h://127.0.0.1:1080", "socks5h://127.0.0.1:1080/"},
      {"http://user:pass@proxy:8080", "http://user:pass@proxy:8080/"},
      {"ftp://proxy.local", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"not a url", std::nullopt},
      {"http://proxy\r\nX: y", std::nullopt},
      {"http://", std::nullopt},
      {"http://proxy:99999", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_proxy_url(c.text);
    if (c.normalized) {
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().text();
      EXPECT_EQ(*parsed, *c.normalized) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text << " read as " << *parsed;
      EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidProxy);
      EXPECT_TRUE(parsed.error().text().starts_with("invalid proxy url; "))
          << parsed.error().text();
    }
  }
}

TEST(HttpProxy, RedactHidesTheUserInformationOnly) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"http://user:secret@proxy:1", "http://***@proxy:1"},
      {"tok@proxy", "***@proxy"},
      {"ftp://proxy.local", "ftp://proxy.local"},
      {"not a url", "not a url"},
      // An '@' in the path, query or fragment belongs to no credential.
      {"https://gw.example/rpc?mail=a@b.example", "https://gw.example/rpc?mail=a@b.example"},
      {"https://gw.example?mail=a@b.example", "https://gw.example?mail=a@b.example"},
      {"https://gw.example:8443/a@b#c@d", "https://gw.example:8443/a@b#c@d"},
      {"https://u:pw@gw.example/rpc?mail=a@b.example",
       "https://***@gw.example/rpc?mail=a@b.example"},
      {"http://user:secret@proxy:1/x@y", "http://***@proxy:1/x@y"},
      {"gw.example/rpc?mail=a@b.example", "gw.example/rpc?mail=a@b.example"},
      {"u:pw@gw.example/x?m=a@b", "***@gw.example/x?m=a@b"},
      // IPv6 hosts hold ':' of their own.
      {"http://[::1]:8080/a@b", "http://[::1]:8080/a@b"},
      {"http://u:pw@[::1]:8080/a@b", "http://***@[::1]:8080/a@b"},
      {"http://u:pw@[fe80::1]/", "http://***@[fe80::1]/"},
      // Passwords that keep the text from parsing as a URL: masked up to the last '@'.
      {"http://user:pa/ss@proxy:8080", "http://***@proxy:8080"},
      {"http://user:pa?ss@proxy:8080", "http://***@proxy:8080"},
      {"http://user:pa#ss@proxy:8080", "http://***@proxy:8080"},
      {"http://user:p@ss@proxy:8080", "http://***@proxy:8080"},
      // "://" inside the credentials is no scheme.
      {"user:p@ss://x@proxy", "***@proxy"},
  };
  for (auto& c : cases) EXPECT_EQ(redact_credentials(c.text), c.want) << c.text;
}

TEST(HttpProxy, InvalidProxySettingIsLoggedWithoutItsPassword) {
  log::CaptureSink logs;
  HttpClientOptions settings;
  settings.proxy = "http://user:top/secret#1@proxy.example:8080";
  auto config = client_config(settings, "ua", [](std::string_view) { return std::nullopt; });
  EXPECT_FALSE(config.proxy);
  ASSERT_EQ(logs.count("ruvo_common::http", "ignoring invalid value for http_client.proxy"), 1u);
  for (auto& r : logs.records())
    EXPECT_EQ(r.message.find("secret"), std::string::npos) << r.message;
}

TEST(HttpProxy, NoProxyMatching) {
  struct Case {
    std::string_view list;
    std::string_view host;
    bool bypass;
  };
  const Case cases[] = {
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {"example.com", "notexample.com", false},  // label boundary
      {".example.com", "example.com", true},
      {"*.example.com", "a.b.example.com", true},
      {"Example.COM", "api.example.com.", true},  // case and trailing dot
      {"example.com:8443", "example.com", true},  // ports ignored
      {" other.org , example.com ", "example.com", true},
      {"other.org", "example.com", false},
      {"*", "anything.at.all", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1:8080", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.0/23", "192.168.0.9", true},
      {"::1", "[::1]", true},
      {"[::1]:443", "[::1]", true},
      {"fd00::/8", "[fd12::5]", true},
      {"fd00::/8", "[fe80::1]", false},
      {"127.0.0.1", "localhost", false},   // names are not resolved
      {"10.0.0.0/99", "10.0.0.1", false},  // unreadable range matches nothing
      {"", "example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoProxy::parse(c.list).matches(c.host), c.bypass)
        << "list '" << c.list << "' host '" << c.host << "'";
  }
}

TEST(HttpProxy, EnvironmentSelection) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string_view scheme;
    std::string_view host;
    std::optional<std::string_view> proxy;
  };
  const Case cases[] = {
      {"http uses http_proxy",
       {{"http_proxy", "http://h:1"}, {"https_proxy", "http://s:2"}},
       "http",
       "example.com",
       "http://h:1/"},
      {"https uses https_proxy",
       {{"http_proxy", "http://h:1"}, {"https_proxy", "http://s:2"}},
       "https",
       "example.com",
       "http://s:2/"},
      {"upper-case HTTP_PROXY honoured",
       {{"HTTP_PROXY", "http://up:1"}},
       "http",
       "example.com",
       "http://up:1/"},
      {"upper-case HTTPS_PROXY honoured",
       {{"HTTPS_PROXY", "http://up:2"}},
       "https",
       "example.com",
       "http://up:2/"},
      {"lower case wins",
       {{"http_proxy", "http://lower:1"}, {"HTTP_PROXY", "http://upper:1"}},
       "http",
       "example.com",
       "http://lower:1/"},
      {"empty value counts as unset",
       {{"http_proxy", ""}, {"HTTP_PROXY", "http://upper:1"}},
       "http",
       "example.com",
       "http://upper:1/"},
      {"all_proxy fallback",
       {{"ALL_PROXY", "socks5://a:3"}},
       "https",
       "example.com",
       "socks5://a:3/"},
      {"scheme proxy before all_proxy",
       {{"all_proxy", "http://a:3"}, {"HTTPS_PROXY", "http://s:2"}},
       "https",
       "example.com",
       "http://s:2/"},
      {"https_proxy not used for http",
       {{"https_proxy", "http://s:2"}},
       "http",
       "example.com",
       std::nullopt},
      {"NO_PROXY bypass",
       {{"HTTPS_PROXY", "http://s:2"}, {"NO_PROXY", "example.com"}},
       "https",
       "api.example.com",
       std::nullopt},
      {"no_proxy wins over NO_PROXY",
       {{"HTTPS_PROXY", "http://s:2"}, {"no_proxy", "other.org"}, {"NO_PROXY", "example.com"}},
       "https",
       "example.com",
       "http://s:2/"},
      {"CGI ignores HTTP_PROXY",
       {{"HTTP_PROXY", "http://evil:1"}, {"REQUEST_METHOD", "GET"}},
       "http",
       "example.com",
       std::nullopt},
      {"CGI keeps http_proxy",
       {{"http_proxy", "http://h:1"}, {"REQUEST_METHOD", "GET"}},
       "http",
       "example.com",
       "http://h:1/"},
      {"invalid value skipped",
       {{"https_proxy", "ftp://x"}, {"ALL_PROXY", "http://a:3"}},
       "https",
       "example.com",
       "http://a:3/"},
      {"nothing set", {}, "https", "example.com", std::nullopt},
  };
  for (const auto& c : cases) {
    auto rules = ProxyRules::from_env(env_of(c.env));
    auto proxy = rules.proxy_for(c.scheme, c.host);
    if (c.proxy) {
      ASSERT_TRUE(proxy.has_value()) << c.name;
      EXPECT_EQ(*proxy, *c.proxy) << c.name;
    } else {
      EXPECT_FALSE(proxy.has_value()) << c.name << ": " << proxy.value_or("");
    }
  }
}

TEST(HttpProxy, InvalidEnvironmentValueLoggedWithoutCredentials) {
  log::CaptureSink capture;
  auto rules = ProxyRules::from_env(env_of({{"HTTPS_PROXY", "ftp://me:hunter2@proxy"}}));
  EXPECT_FALSE(rules.https.has_value());
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].target, "ruvo_common::http");
  EXPECT_EQ(records[0].message,
            "ignoring invalid value for HTTPS_PROXY (ftp://***@proxy); "
            "InvalidProxy(\"invalid proxy url; unsupported proxy scheme `ftp`\")");
}

}  // namespace
}  // namespace ruvo_common::http
