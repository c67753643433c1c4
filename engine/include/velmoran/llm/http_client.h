// The HTTP transport of the provider clients: one JSON POST, then a response
// whose body is read piece by piece as it arrives.
//
//   auto client = VELMORAN_TRY(shared_http_client(registry, 120));
//   HeaderList headers = {{"Authorization", "Bearer " + key}};
//   auto response = VELMORAN_TRY(post_json_stream(*client, url, headers, body, token));
//   while (auto piece = VELMORAN_TRY(response.next_chunk(token))) consume(*piece);
//
// Requests run on libcurl's multi interface on the caller's own thread. Every
// blocking call takes a `CancellationToken`; cancelling it wakes the call at
// once (a cancel callback wakes `curl_multi_poll`), aborts the transfer, closes
// its connection and returns `Request` {Other, kRequestCancelled}. The caller,
// who owns the token, tells a cancellation from other failures by the token.
//
// Failures are `EngineError::Request` with the kind the retry wrapper reads:
//   Timeout   the connect time-out or the read time-out expired
//   Connect   no connection: refused, unresolvable host, TLS handshake or
//             certificate failure
//   Builder   the request could not be made (bad URL, scheme other than http
//             or https, header name or value not allowed); nothing was sent
//   Body      the body of a response broke off after its status arrived
//   Other     anything else, such as a connection broken before the status,
//             and cancellation
// Texts are libcurl's own or the k* constants below. No error text holds a
// header value or the request body.
//
// Safe defaults: TLS peer and host verification on, redirects never followed
// (a 3xx is returned like any status), no total time-out, only http and https.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/base/cancellation.h"
#include "velmoran/base/json.h"
#include "velmoran/base/result.h"

namespace velmoran::llm {

inline constexpr std::string_view kRequestCancelled = "request cancelled";
// The read time-out expired; the placeholder is the time-out in milliseconds.
inline constexpr std::string_view kReadTimedOut =
    "operation timed out: no data from the server for {} ms";
inline constexpr std::string_view kInvalidHeaderName = "invalid HTTP header name";
// The placeholder is the header's name (never its value, which may be a key).
inline constexpr std::string_view kInvalidHeaderValue = "invalid value for HTTP header {}";
// Building a client failed; the placeholder is libcurl's text.
inline constexpr std::string_view kFailedToBuildClient = "failed to build HTTP client: {}";

struct HttpHeader {
  std::string name;
  std::string value;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

// Headers in order. A name may appear several times; each pair is sent (or
// was received) as a header of its own.
using HeaderList = std::vector<HttpHeader>;

struct HttpClientOptions {
  // Longest wait for a connection, the TCP and TLS handshakes included.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(120)};
  // Longest silence allowed while waiting for the server: counted from the
  // moment the connection is ready to send, reset by every byte sent or
  // received. A stream may run for ever as long as data keeps coming.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(120)};
};

namespace detail {
class HttpTransfer;
struct HttpClientCore;
}  // namespace detail

// A pool of connections with fixed time-outs. Calls with the same client reuse
// its idle connections (keep-alive), its DNS cache and its TLS sessions.
//
// Threading: built once, then used by any number of calls on any threads at
// the same time; it locks internally only to hand out and take back idle
// connections, never across network I/O. Shared (`shared_ptr`) by every
// provider built with the same time-out; responses also hold its pool alive.
class HttpClient {
 public:
  // Fails with `Internal` kFailedToBuildClient when libcurl cannot be set up.
  static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options);

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  const HttpClientOptions& options() const { return options_; }

 private:
  friend class detail::HttpTransfer;
  HttpClient(HttpClientOptions options, std::shared_ptr<detail::HttpClientCore> core);

  HttpClientOptions options_;
  std::shared_ptr<detail::HttpClientCore> core_;
};

// One shared client per time-out in whole seconds, for all providers of an
// engine. Entries are added, never removed.
//
// Threading: any thread; one mutex guards the map and is held while a missing
// client is built, so two callers never build two clients for one time-out.
class HttpClientRegistry {
 public:
  // The client whose connect and read time-outs are both `timeout_secs`
  // seconds (saturated at about a century), built on first use. Fails with
  // `Internal` kFailedToBuildClient; nothing is stored then.
  Result<std::shared_ptr<HttpClient>> client_for(std::uint64_t timeout_secs);

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<HttpClient>> clients_;
};

// `registry.client_for(timeout_secs)`.
Result<std::shared_ptr<HttpClient>> shared_http_client(HttpClientRegistry& registry,
                                                       std::uint64_t timeout_secs);

// A response whose status and headers have arrived; its body is read with
// `next_chunk`. Dropping it before the body has ended aborts the transfer and
// closes its connection; a body read to its end returns the connection to the
// client's pool.
//
// Threading: owned by one thread at a time (movable between threads, not
// shared).
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  // The status code of the final response (informational 1xx answers are
  // skipped).
  std::uint16_t status() const;

  // Every header of the response in arrival order, names as the server wrote
  // them, values without surrounding blanks and with their bytes unchanged.
  const HeaderList& headers() const;
  // The value of the first header named `name` (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
  // The values of every header named `name`, in order.
  std::vector<std::string_view> header_values(std::string_view name) const;

  // Blocks until the next piece of the body has arrived and returns it (never
  // empty; every byte received since the last call), or nothing once the body
  // has ended. Failures: `Request` {Body} when the body broke off, {Timeout}
  // after the read time-out, {Other, kRequestCancelled} when `token` is
  // cancelled. A failure is final: later calls return it again.
  Result<std::optional<std::string>> next_chunk(const CancellationToken& token);

 private:
  friend class detail::HttpTransfer;
  explicit HttpResponse(std::unique_ptr<detail::HttpTransfer> transfer);

  std::unique_ptr<detail::HttpTransfer> transfer_;
};

// Sends a POST of `body` (compact JSON) to `url` and blocks until the status
// and headers of the response have arrived, whatever the status. Headers go out
// as "Content-Type: application/json" first, then `headers` in order (a name
// given twice is sent twice). Fails with `Request` (see above); cancelled as
// described there.
Result<HttpResponse> post_json(const HttpClient& client, std::string_view url,
                               const HeaderList& headers, const json::Json& body,
                               const CancellationToken& token);

// `post_json`, returning only a response with a status from 200 to 299. Any
// other status (3xx included: redirects are not followed) reads the error body
// and fails with `http_error_from_response`'s `Http` error, or with
// `ContextWindowExceeded` carrying the body when `is_context_overflow` holds.
Result<HttpResponse> post_json_stream(const HttpClient& client, std::string_view url,
                                      const HeaderList& headers, const json::Json& body,
                                      const CancellationToken& token);

// Sends a GET of `url` with `headers` in order and blocks until the status and
// headers of the response have arrived, whatever the status (redirects are not
// followed). Fails with `Request` (see above); cancelled as described there.
Result<HttpResponse> get(const HttpClient& client, std::string_view url, const HeaderList& headers,
                         const CancellationToken& token);

}  // namespace velmoran::llm
