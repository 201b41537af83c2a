// libcurl plumbing shared by the HTTP client's sources: one-time global setup and owners
// of libcurl's handles.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace ruvo_common::http::curl {

// curl_global_init, once per process, before any other libcurl call.
void ensure_global();

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// One part of a parsed URL; none when the part is absent.
std::optional<std::string> url_part(CURLU* url, CURLUPart part);

}  // namespace ruvo_common::http::curl
