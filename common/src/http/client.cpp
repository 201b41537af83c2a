/*
 * Builds an HTTP client once libcurl's TLS backend, the user agent, the proxy URL and the extra
 * trust anchors have been checked, and starts requests by turning each into a transfer for a
 * worker thread. Each request's handler is wrapped in a Completion. That Completion is registered
 * with the PendingRequests service of the caller's execution context, hooked to the caller's
 * cancellation slot, and passed with the transfer to the worker's mailbox. Errors found before
 * submission are posted to the caller's executor, not called inline. All shared state sits in one
 * Core held by shared_ptr.
 */
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <cstring>
#include <ruvo_common/http/client.hpp>

#include "http/pending.hpp"
#include "http/transfer.hpp"
#include "http/worker.hpp"

namespace ruvo_common::http {

namespace detail {

struct Core {
  ClientConfig config;
  // Left null when no extra trust anchors are configured; transfers get only the raw pointer.
  std::shared_ptr<const TrustAnchors> anchors;
  Worker worker;  // last: stopped before what its transfers point to goes away
};

namespace {

// Posting means the handler runs through the executor and never inside start_request's own call.
void fail_now(asio::any_io_executor ex, ResultHandler handler, Error error) {
  asio::post(std::move(ex), [handler = std::move(handler), error = std::move(error)]() mutable {
    handler(std::unexpected(std::move(error)));
  });
}

}  // namespace

void start_request(const std::shared_ptr<Core>& core, Request request, asio::any_io_executor ex,
                   asio::cancellation_slot slot, ResultHandler handler) {
  auto transfer =
      make_transfer(TransferSettings{&core->config, core->anchors.get()}, std::move(request));
  // A transfer that cannot be built (for example, from a bad URL) fails before the registry or the
  // worker is touched.
  if (!transfer) {
    fail_now(std::move(ex), std::move(handler), std::move(transfer.error()));
    return;
  }
  auto& context = asio::query(ex, asio::execution::context);
  // use_service creates the registry on first use, so each execution context keeps its own set of
  // pending completions.
  auto& registry = asio::use_service<PendingRequests>(context);
  auto id = core->worker.next_id();
  // Cancel callbacks hold the mailbox only weakly, so they do nothing once the worker has dropped
  // it.
  std::weak_ptr<Mailbox> mailbox = core->worker.mailbox();

  // The handle keeps the client alive until the handler has run or was dropped, both on
  // the caller's side, so the worker thread never holds the last handle.
  auto completion = std::make_shared<Completion>(
      [core, handler = std::move(handler)](Result result) mutable { handler(std::move(result)); },
      ex, slot);
  // This callback runs from abandon() when the caller's context shuts down with the request still
  // pending.
  completion->attach(&registry, [mailbox, id] {
    if (auto box = mailbox.lock()) box->cancel(id);
  });
  if (slot.is_connected()) {
    slot.assign([mailbox, id](asio::cancellation_type type) {
      // A signal of type none asks for nothing, so it is ignored.
      if (type == asio::cancellation_type::none) return;
      if (auto box = mailbox.lock()) box->cancel(id);
    });
  }
  (*transfer)->id = id;
  (*transfer)->completion = completion;
  // Registered before submission, so a context shutdown from here on abandons it; if the context
  // has already shut down, add abandons it at once.
  registry.add(completion);
  if (!core->worker.mailbox()->submit(*transfer)) {
    // A refused submission completes with Closed; if the completion was already abandoned, the
    // done flag makes this a no-op.
    completion->complete(std::unexpected(make_error(ErrorKind::Closed)));
  }
}

}  // namespace detail

std::expected<HttpClient, Error> HttpClient::build(ClientConfig config) {
  // Global setup must precede curl_version_info and every other libcurl call.
  curl::ensure_global();
  const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
  // The TLS context hook that keeps key logging off speaks OpenSSL.
  if (version == nullptr || version->ssl_version == nullptr ||
      std::strncmp(version->ssl_version, "OpenSSL", 7) != 0) {
    return std::unexpected(make_error(ErrorKind::Build, "libcurl is not built with OpenSSL"));
  }
  if (!is_valid_header_value(config.user_agent)) {
    return std::unexpected(make_error(ErrorKind::Build, "user agent contains control characters"));
  }
  if (config.proxy) {
    auto proxy = parse_proxy_url(*config.proxy);
    if (!proxy) return std::unexpected(proxy.error());
    // The stored proxy becomes the normalized form that parse_proxy_url returns.
    config.proxy = std::move(*proxy);
  }
  auto anchors = TrustAnchors::parse(config.extra_trust_anchors_pem);
  if (!anchors) return std::unexpected(anchors.error());

  auto core = std::make_shared<detail::Core>();
  core->config = std::move(config);
  // Anchors are parsed even from empty text, but kept only when text was given.
  if (!core->config.extra_trust_anchors_pem.empty()) core->anchors = std::move(*anchors);
  // The worker is constructed with Core, so any failure to start it only shows up here.
  if (!core->worker.ok()) {
    return std::unexpected(make_error(ErrorKind::Build, "cannot start the http worker"));
  }
  return HttpClient(std::move(core));
}

const std::string& HttpClient::user_agent() const { return core_->config.user_agent; }

}  // namespace ruvo_common::http
