/*
 * Turns a Request into a configured libcurl easy handle, and turns a finished handle's result code
 * into a Response or an Error. make_transfer checks the URL and headers, picks the proxy and sets
 * every option. The write callback, the private pointer and the error buffer it installs all point
 * into the Transfer, so the Transfer must outlive the handle. transfer_result then reads status,
 * body and error text from the same Transfer. TrustAnchors holds parsed PEM certificates that the
 * TLS context hook adds to each context libcurl creates.
 */
#include "http/transfer.hpp"

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <limits>

namespace ruvo_common::http {
namespace {

// Rejects every byte up to and including space (0x20) as well as DEL. Such URLs then fail with
// InvalidUrl before libcurl parses them.
bool has_space_or_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7f;
  });
}

// Lowercases ASCII letters only, whatever the locale, so a scheme such as "HTTPS" compares equal
// to "https" below.
std::string lower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Runs for every TLS context libcurl creates, the origin's and an https proxy's alike.
CURLcode ssl_context_hook(CURL*, void* ssl_context, void* user) {
  auto* context = static_cast<SSL_CTX*>(ssl_context);
  // libcurl installs a key-log callback when SSLKEYLOGFILE is set; TLS secrets must never
  // reach a file, so it goes.
  SSL_CTX_set_keylog_callback(context, nullptr);
  // `user` is the CURLOPT_SSL_CTX_DATA value, settings.anchors, which is null when there are no
  // extra anchors.
  if (user != nullptr) static_cast<const TrustAnchors*>(user)->add_to(context);
  return CURLE_OK;
}

// Any return other than n makes libcurl abort the transfer. The limit is checked as a subtraction
// so size() + n cannot overflow; this relies on response_body never exceeding max_body, which this
// function keeps true. Example: max_body 10, 8 bytes held, a 3-byte chunk: 3 > 2, so the flag is
// set and nothing is appended. body_too_large lets transfer_result tell this write error apart
// from others.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t n = size * count;  // size is 1 for body data
  if (n > transfer->max_body - transfer->response_body.size()) {
    transfer->body_too_large = true;
    return 0;  // aborts with CURLE_WRITE_ERROR
  }
  transfer->response_body.append(data, n);
  return n;
}

// Zero and negative durations become 1 ms, and counts beyond long's range are clamped to its
// maximum. Example: 0 ms becomes 1.
long to_curl_ms(std::chrono::milliseconds ms) {
  auto count = ms.count();
  if (count < 1) return 1;  // 0 would mean "no timeout" to libcurl
  return count > std::numeric_limits<long>::max() ? std::numeric_limits<long>::max()
                                                  : static_cast<long>(count);
}

// curl_slist_append returns the list's head, which is the old head when the list was non-empty.
// Releasing before reset keeps a single owner and avoids freeing that head twice. On failure the
// unique pointer still owns the old list.
bool append_header(Transfer& transfer, const std::string& line) {
  curl_slist* head = curl_slist_append(transfer.headers.get(), line.c_str());
  if (head == nullptr) return false;  // the old list is untouched
  (void)transfer.headers.release();
  transfer.headers.reset(head);
  return true;
}

// Collects the first failing setopt so that the setup reads as a list.
struct Options {
  CURL* easy;
  CURLcode first = CURLE_OK;
  const char* failed = nullptr;
  template <class T>
  void set(CURLoption option, T value, const char* name) {
    auto rc = curl_easy_setopt(easy, option, value);
    // Later options are still attempted after a failure, but only the first failing code and name
    // are kept for the error message.
    if (rc != CURLE_OK && first == CURLE_OK) {
      first = rc;
      failed = name;
    }
  }
};

}  // namespace

// An empty PEM gives an empty set, which is a success that adds nothing. Otherwise certificates
// are read until PEM_read_bio_X509 stops, at the end of the input or at a block it cannot read,
// and a non-empty input that yields no certificate is an error.
std::expected<std::shared_ptr<const TrustAnchors>, Error> TrustAnchors::parse(
    const std::string& pem) {
  std::shared_ptr<TrustAnchors> anchors(new TrustAnchors());
  if (pem.empty()) return anchors;
  // BIO_new_mem_buf takes an int length, so longer input is refused rather than truncated.
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(make_error(ErrorKind::Build, "trust anchors too large"));
  }
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return std::unexpected(make_error(ErrorKind::Build, "out of memory"));
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    anchors->certificates_.push_back(certificate);
  }
  BIO_free(bio);
  if (anchors->certificates_.empty()) {
    return std::unexpected(make_error(ErrorKind::Build, "no certificate in trust anchors"));
  }
  return anchors;
}

// Each X509 in certificates_ is owned by this object and freed exactly once here.
TrustAnchors::~TrustAnchors() {
  for (X509* certificate : certificates_) X509_free(certificate);
}

// X509_STORE_add_cert takes its own reference, so the store and these anchors each free their own.
void TrustAnchors::add_to(SSL_CTX* context) const {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  // Adding a certificate the store already holds is harmless.
  for (X509* certificate : certificates_) X509_STORE_add_cert(store, certificate);
}

// Tab and bytes 0x80 and above are allowed; CR, LF and other control bytes are refused so a value
// cannot start a new header line.
bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

// Only ASCII letters, digits and the listed specials are allowed, so colons, spaces and separators
// are refused; an empty name is invalid.
bool is_valid_header_name(std::string_view name) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

[[nodiscard]] std::expected<std::unique_ptr<Transfer>, Error> make_transfer(
    const TransferSettings& settings, Request request) {
  const ClientConfig& config = *settings.config;
  if (has_space_or_control(request.url)) {
    return std::unexpected(
        make_error(ErrorKind::InvalidUrl, "contains white space or control characters"));
  }
  // CURLU_NON_SUPPORT_SCHEME lets URLs with any scheme parse, so an ftp URL, for example, fails
  // below as UnsupportedScheme rather than as InvalidUrl.
  curl::UrlHandle url(curl_url());
  if (!url) return std::unexpected(make_error(ErrorKind::Build, "out of memory"));
  if (auto rc =
          curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return std::unexpected(make_error(ErrorKind::InvalidUrl, curl_url_strerror(rc)));
  }
  // A URL with no scheme part gives "", which is reported as UnsupportedScheme with empty text.
  auto scheme = lower(curl::url_part(url.get(), CURLUPART_SCHEME).value_or(""));
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(make_error(ErrorKind::UnsupportedScheme, scheme));
  }
  auto host = curl::url_part(url.get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::unexpected(make_error(ErrorKind::InvalidUrl, "no host"));

  // The header list lives in the Transfer because CURLOPT_HTTPHEADER keeps the pointer, not a
  // copy.
  auto transfer = std::make_unique<Transfer>();
  transfer->max_body = config.max_response_body;
  for (const auto& header : request.headers) {
    if (!is_valid_header_name(header.name)) {
      // A bad name is quoted with fmt's debug format, which shows odd characters escaped; a bad
      // value reports only the header's name, never its value.
      return std::unexpected(
          make_error(ErrorKind::InvalidHeader, fmt::format("{:?}", header.name)));
    }
    if (!is_valid_header_value(header.value)) {
      return std::unexpected(make_error(ErrorKind::InvalidHeader, header.name));
    }
    // libcurl sends "name;" as a header with an empty value.
    if (!append_header(*transfer, header.value.empty() ? header.name + ";"
                                                       : header.name + ": " + header.value)) {
      return std::unexpected(make_error(ErrorKind::Build, "out of memory"));
    }
  }
  // No "Expect: 100-continue" round trip before the body.
  if (!append_header(*transfer, "Expect:")) {
    return std::unexpected(make_error(ErrorKind::Build, "out of memory"));
  }

  // A configured proxy wins; otherwise the environment rules choose by scheme and host, and an
  // empty result means a direct connection.
  std::optional<std::string> proxy = config.proxy;
  if (!proxy) proxy = config.env_proxies.proxy_for(scheme, *host);

  transfer->easy.reset(curl_easy_init());
  if (!transfer->easy) return std::unexpected(make_error(ErrorKind::Build, "out of memory"));
  Options o{transfer->easy.get()};
  o.set(CURLOPT_URL, request.url.c_str(), "url");
  o.set(CURLOPT_PROTOCOLS_STR, "http,https", "protocols");
  // Redirects stay on http and https, and never leave https for plain http.
  o.set(CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https", "redirects");
  o.set(CURLOPT_FOLLOWLOCATION, 1L, "follow");
  o.set(CURLOPT_MAXREDIRS, 10L, "max redirects");
  o.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1), "http version");
  o.set(CURLOPT_USERAGENT, config.user_agent.c_str(), "user agent");
  o.set(CURLOPT_HTTPHEADER, transfer->headers.get(), "headers");
  if (request.method == Method::Post) {
    // CURLOPT_POSTFIELDS keeps the pointer, so the body is moved into the Transfer to outlive the
    // request. The size is set explicitly so bodies containing NUL bytes are sent whole.
    transfer->request_body = std::move(request.body);
    o.set(CURLOPT_POST, 1L, "post");
    o.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->request_body.size()),
          "body size");
    o.set(CURLOPT_POSTFIELDS, transfer->request_body.data(), "body");
    // libcurl sends a request again, on another connection, when a reused connection closes
    // before any answer; a server that read the POST may have acted on it, so a POST goes on a
    // connection of its own that no later request reuses, and is sent once.
    o.set(CURLOPT_FRESH_CONNECT, 1L, "fresh connect");
    o.set(CURLOPT_FORBID_REUSE, 1L, "forbid reuse");
  } else {
    o.set(CURLOPT_HTTPGET, 1L, "get");
  }
  o.set(CURLOPT_CONNECTTIMEOUT_MS, to_curl_ms(config.connect_timeout), "connect timeout");
  o.set(CURLOPT_TIMEOUT_MS, to_curl_ms(config.total_timeout), "timeout");
  o.set(CURLOPT_NOSIGNAL, 1L, "no signal");
  o.set(CURLOPT_TCP_KEEPALIVE, 1L, "keepalive");
  // TLS 1.2 is the lowest version accepted, for the origin here and for an https proxy at the
  // proxy option below.
  o.set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2), "tls version");
  // Allowing invalid certificates turns off both peer and host checks; allowing invalid hostnames
  // alone keeps chain verification on (1) but drops the name check (2 means checked).
  o.set(CURLOPT_SSL_VERIFYPEER, config.allow_invalid_certificates ? 0L : 1L, "verify peer");
  o.set(CURLOPT_SSL_VERIFYHOST,
        config.allow_invalid_certificates || config.allow_invalid_hostnames ? 0L : 2L,
        "verify host");
  o.set(CURLOPT_SSL_CTX_FUNCTION, &ssl_context_hook, "tls context hook");
  // libcurl takes a void*; the hook only casts it back to const and reads it.
  o.set(CURLOPT_SSL_CTX_DATA, const_cast<TrustAnchors*>(settings.anchors), "tls context data");
  o.set(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2), "proxy tls version");
  // The proxy decision is ours (see http/proxy.hpp); libcurl must not read the environment.
  o.set(CURLOPT_PROXY, proxy ? proxy->c_str() : "", "proxy");
  // An empty no-proxy list exempts no host and overrides any NO_PROXY in the environment.
  o.set(CURLOPT_NOPROXY, "", "no proxy");
  // This lets libcurl stop early when the server announces a length over the limit; write_body
  // enforces the limit for bodies sent without one.
  o.set(CURLOPT_MAXFILESIZE_LARGE,
        static_cast<curl_off_t>(std::min<std::size_t>(config.max_response_body,
                                                      std::numeric_limits<curl_off_t>::max())),
        "max body");
  o.set(CURLOPT_WRITEFUNCTION, &write_body, "write function");
  // The same Transfer pointer goes to the write callback and, as CURLOPT_PRIVATE, to the worker,
  // which uses it to find the Transfer when the handle finishes.
  o.set(CURLOPT_WRITEDATA, static_cast<void*>(transfer.get()), "write data");
  o.set(CURLOPT_ERRORBUFFER, transfer->error_buffer, "error buffer");
  o.set(CURLOPT_PRIVATE, static_cast<void*>(transfer.get()), "private");
  // Returning here destroys the Transfer, and with it the easy handle and header list.
  if (o.first != CURLE_OK) {
    return std::unexpected(make_error(
        ErrorKind::Build,
        fmt::format("libcurl refused option {}: {}", o.failed, curl_easy_strerror(o.first))));
  }
  return transfer;
}

Result transfer_result(Transfer& transfer, CURLcode code) {
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    // A status outside 100–999 is refused, for example 0 when no status line was read.
    if (status < 100 || status > 999) {
      return std::unexpected(
          make_error(ErrorKind::Transfer, fmt::format("invalid status code {}", status)));
    }
    // The body is moved out, so the Transfer no longer holds it afterwards.
    return Response{static_cast<std::uint16_t>(status), std::move(transfer.response_body)};
  }
  auto cause = std::make_shared<const ErrorCause>(curl_easy_strerror(code));
  // libcurl's detailed message in the error buffer is preferred; the generic text for the code is
  // used when the buffer is empty.
  std::string detail = transfer.error_buffer[0] != '\0' ? transfer.error_buffer : cause->text();
  // FILESIZE_EXCEEDED comes from an announced length over the limit, and a write error with the
  // flag comes from write_body. A write error without the flag falls through as a plain Transfer
  // error.
  if ((code == CURLE_WRITE_ERROR && transfer.body_too_large) || code == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(
        make_error(ErrorKind::BodyTooLarge, std::to_string(transfer.max_body), std::move(cause)));
  }
  ErrorKind kind = ErrorKind::Transfer;
  switch (code) {
    case CURLE_URL_MALFORMAT:
      kind = ErrorKind::InvalidUrl;
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      kind = ErrorKind::Connect;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      kind = ErrorKind::Timeout;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      kind = ErrorKind::Certificate;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      kind = ErrorKind::Tls;
      break;
    default:
      break;
  }
  return std::unexpected(make_error(kind, detail, std::move(cause)));
}

}  // namespace ruvo_common::http
