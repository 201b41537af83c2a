/*
 * Runs libcurl's global setup once per process and copies one part of a parsed URL into a
 * std::string, freeing libcurl's buffer.
 */
#include "http/curl.hpp"

#include <mutex>

namespace ruvo_common::http::curl {

void ensure_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  // A lookup error and a null value both give none.
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace ruvo_common::http::curl
