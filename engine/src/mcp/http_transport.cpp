/*
 * Implements the streamable HTTP transport for MCP. Each sent message is POSTed on its own thread,
 * called an exchange. Whatever the server returns (one JSON object, a JSON array, or an event
 * stream) is pushed as incoming texts onto an unbounded channel that receive reads. A request that
 * gets no answer becomes a DeliveryFailure event keyed by its id. A failed connection, or a 404
 * after a session was set up, ends the session and closes the channel. The session id from
 * response headers and the protocol version are kept under mutex_ and sent with later requests.
 * close cancels and joins every exchange, then sends a DELETE to release the session.
 */
#include "http_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "velmoran/base/fixed_text.h"
#include "velmoran/base/utf8.h"
#include "velmoran/mcp/sse_event_parser.h"

namespace velmoran::mcp {

namespace {

// Both types are offered, since the server may answer with one JSON body or with an event stream.
constexpr std::string_view kAccept = "application/json, text/event-stream";
// Far beyond any tool time-out: a silent event stream is the caller's deadline
// to judge, not the transport's.
constexpr std::chrono::milliseconds kNoReadTimeout = std::chrono::hours(24 * 365 * 100);
// How much of an error body is read to find a JSON-RPC error message in it.
constexpr std::size_t kMaxErrorBody = 64 * 1024;

constexpr std::string_view kStatusText = "HTTP status {}";
constexpr std::string_view kStatusWithMessageText = "HTTP status {}: {}";
constexpr std::string_view kUnexpectedContentType = "unexpected content type in the answer";
constexpr std::string_view kNoAnswerInStream =
    "the server ended the event stream without answering";
constexpr std::string_view kAcceptedWithoutAnswer =
    "the server accepted the request without answering";
constexpr std::string_view kInvalidJsonAnswer = "the answer is not JSON: {}";
constexpr std::string_view kSessionExpired =
    "the server no longer knows the session (HTTP status 404)";

// The media type of a Content-Type value, without parameters, in lower case.
std::string media_type(std::string_view content_type) {
  // For example, "Application/JSON; charset=utf-8" becomes "application/json".
  const std::size_t parameters = content_type.find(';');
  if (parameters != std::string_view::npos) content_type = content_type.substr(0, parameters);
  return to_lower_ascii(trim_white_space(content_type));
}

// Whether `message` (one incoming JSON-RPC text) answers `id`.
bool answers(std::string_view message, const jsonrpc::RequestId& id) {
  // Text that does not parse counts as no answer. An error response without an id never matches,
  // since an empty id differs from every given id.
  auto parsed = jsonrpc::parse_message(message);
  if (!parsed) return false;
  if (const auto* response = std::get_if<jsonrpc::Response>(&*parsed)) return response->id == id;
  if (const auto* error = std::get_if<jsonrpc::ErrorResponse>(&*parsed)) return error->id == id;
  return false;
}

// A status line's words for the request's failure: the JSON-RPC error message
// of the body when the server sent one (as the SDK servers do), else the
// status alone. The body is not echoed otherwise: it is the server's and may
// repeat anything it was sent.
std::string describe_status(std::uint16_t status, std::string_view body) {
  // For example, status 400 with body {"error":{"message":"bad"}} gives "HTTP status 400: bad". An
  // unparseable or shapeless body gives "HTTP status 400".
  if (auto value = json::parse(body); value && value->is_object()) {
    const auto error = value->find("error");
    if (error != value->end() && error->is_object()) {
      const auto message = error->find("message");
      if (message != error->end() && message->is_string()) {
        return fill_placeholders(kStatusWithMessageText,
                                 {std::to_string(status), message->get<std::string>()});
      }
    }
  }
  return fill_placeholders(kStatusText, {std::to_string(status)});
}

// libcurl's words for a failed exchange (the HTTP client's errors are all
// `Request` errors; anything else is shown whole).
std::string describe(const EngineError& error) {
  if (const RequestError* request = error.request()) return request->message;
  return error.to_string();
}

// Reports every byte as consumed; returning fewer would make libcurl end the transfer with an
// error.
size_t discard_body(char*, size_t size, size_t count, void*) {
  return size * count;
}

}  // namespace

// Header names are compared case-insensitively, so an extra header named "accept" is refused like
// "Accept".
Result<std::unique_ptr<StreamableHttpTransport>> StreamableHttpTransport::create(
    std::string url, llm::HeaderList extra_headers, HttpTransportOptions options) {
  for (const auto& header : extra_headers) {
    for (std::string_view own : {std::string_view("Content-Type"), std::string_view("Accept"),
                                 kSessionIdHeader, kProtocolVersionHeader}) {
      if (equals_ignore_ascii_case(header.name, own)) {
        return EngineError::invalid_argument(
            fill_placeholders(kHeaderSetByTransport, {header.name}));
      }
    }
  }
  llm::HttpClientOptions client_options;
  client_options.connect_timeout = options.connect_timeout;
  // The read time-out is set far beyond any tool time-out, so only the caller's deadline ends a
  // quiet stream.
  client_options.read_timeout = kNoReadTimeout;
  auto client = VELMORAN_TRY(llm::HttpClient::create(client_options));
  return std::unique_ptr<StreamableHttpTransport>(new StreamableHttpTransport(
      std::move(url), std::move(extra_headers), std::move(client), options));
}

// Delegates so that the sender and receiver come from one channel pair.
StreamableHttpTransport::StreamableHttpTransport(std::string url, llm::HeaderList extra_headers,
                                                 std::shared_ptr<llm::HttpClient> client,
                                                 HttpTransportOptions options)
    : StreamableHttpTransport(std::move(url), std::move(extra_headers), std::move(client), options,
                              make_unbounded_channel<jsonrpc::IncomingEvent>()) {}

StreamableHttpTransport::StreamableHttpTransport(
    std::string url, llm::HeaderList extra_headers, std::shared_ptr<llm::HttpClient> client,
    HttpTransportOptions options,
    std::pair<Sender<jsonrpc::IncomingEvent>, Receiver<jsonrpc::IncomingEvent>> incoming)
    : url_(std::move(url)),
      extra_headers_(std::move(extra_headers)),
      client_(std::move(client)),
      options_(options),
      incoming_sender_(std::move(incoming.first)),
      incoming_(std::move(incoming.second)) {}

// Closing here cancels and joins every exchange thread before the members those threads use are
// destroyed.
StreamableHttpTransport::~StreamableHttpTransport() {
  close();
}

// A ready event is returned; cancellation is an error; a closed channel or any other status means
// the end of input.
Result<std::optional<jsonrpc::IncomingEvent>> StreamableHttpTransport::receive(
    const CancellationToken& token) {
  auto received = incoming_.recv(token);
  if (received) return std::optional<jsonrpc::IncomingEvent>(std::move(received).value());
  if (received.status() == WaitStatus::Cancelled) {
    return IoError::custom(std::errc::operation_canceled,
                           std::string(jsonrpc::kStreamCallCancelled));
  }
  return std::optional<jsonrpc::IncomingEvent>();
}

Result<void> StreamableHttpTransport::send(const jsonrpc::OutgoingMessage& message,
                                           const CancellationToken& token) {
  std::list<Exchange> finished;
  std::lock_guard lock(mutex_);
  // Once the transport is closed or the session has ended, every send is refused.
  if (closed_ || session_gone_) {
    return IoError::custom(std::errc::not_connected, std::string(kSessionClosed));
  }
  // Finished exchanges are joined here, outside the lock, when `finished`
  // goes out of scope after it (declared first, destroyed last).
  for (auto it = exchanges_.begin(); it != exchanges_.end();) {
    auto next = std::next(it);
    // splice moves the list node itself, thread handle included, without copying.
    if (it->finished) finished.splice(finished.end(), exchanges_, it);
    it = next;
  }
  // exchanges_ is a std::list, so the reference the thread captures stays valid while other
  // entries are added or spliced out.
  Exchange& exchange = exchanges_.emplace_back();
  exchange.request_id = message.request_id;
  // A child token lets abandon or close cancel just this exchange.
  exchange.token = token.child_token();
  try {
    // The message is captured by value, so the thread does not depend on the caller's copy.
    // `finished` is set last, so a later send collects and joins the exchange.
    exchange.thread = std::jthread([this, &exchange, message] {
      run_exchange(message, exchange.token);
      exchange.finished = true;
    });
  } catch (const std::system_error& error) {
    // If the thread cannot start, the entry just added is removed and the error is returned.
    exchanges_.pop_back();
    return IoError::from_errno(error.code().value());
  }
  return ok();
}

// Cancels every exchange sent with this id. An exchange without a request id never matches.
void StreamableHttpTransport::abandon(const jsonrpc::RequestId& request_id) {
  std::lock_guard lock(mutex_);
  for (auto& exchange : exchanges_) {
    if (exchange.request_id == request_id) exchange.token.cancel();
  }
}

// The closed_ flag makes repeated calls return at once. The exchanges are swapped out under the
// lock, then cancelled and joined outside it, because exchange threads themselves lock mutex_ (for
// example in session_id and end_session_with).
void StreamableHttpTransport::close() {
  std::list<Exchange> running;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    running.swap(exchanges_);
  }
  for (auto& exchange : running)
    exchange.token.cancel();
  // Joins every exchange thread.
  running.clear();
  // Released only after every exchange has stopped, so no POST overlaps the DELETE. Closing the
  // sender then lets receive report the end.
  release_session();
  incoming_sender_.close();
}

void StreamableHttpTransport::set_protocol_version(std::string version) {
  std::lock_guard lock(mutex_);
  protocol_version_ = std::move(version);
}

std::optional<std::string> StreamableHttpTransport::session_id() const {
  std::lock_guard lock(mutex_);
  return session_id_;
}

// The session and version headers come first, then the caller's extra headers.
llm::HeaderList StreamableHttpTransport::request_headers() const {
  llm::HeaderList headers;
  {
    std::lock_guard lock(mutex_);
    if (session_id_) headers.push_back({std::string(kSessionIdHeader), *session_id_});
    if (protocol_version_) {
      headers.push_back({std::string(kProtocolVersionHeader), *protocol_version_});
    }
  }
  headers.insert(headers.end(), extra_headers_.begin(), extra_headers_.end());
  return headers;
}

void StreamableHttpTransport::deliver(std::string text) {
  incoming_sender_.send(jsonrpc::IncomingEvent(std::move(text)));
}

// The failure goes through the incoming channel, so the waiter for that request id sees it like an
// answer.
void StreamableHttpTransport::fail(const jsonrpc::OutgoingMessage& message,
                                   std::string description) {
  // A notification or response that could not be delivered has nobody
  // waiting for it.
  if (!message.request_id) return;
  incoming_sender_.send(jsonrpc::IncomingEvent(
      jsonrpc::DeliveryFailure{*message.request_id, std::move(description)}));
}

// Marks the session gone so later sends are refused, reports this message's failure, then closes
// the channel so receive reports the end.
void StreamableHttpTransport::end_session_with(const jsonrpc::OutgoingMessage& message,
                                               std::string description) {
  {
    std::lock_guard lock(mutex_);
    session_gone_ = true;
  }
  fail(message, std::move(description));
  incoming_sender_.close();
}

bool StreamableHttpTransport::has_ended() const {
  std::lock_guard lock(mutex_);
  return closed_ || session_gone_;
}

void StreamableHttpTransport::run_exchange(const jsonrpc::OutgoingMessage& message,
                                           const CancellationToken& token) {
  // The text is parsed again so that post_json can send it as JSON; text that does not parse fails
  // only this request.
  auto body = json::parse(message.text);
  if (!body) {
    fail(message, body.error().to_string());
    return;
  }
  // Recorded before the POST, so a 404 means an expired session only when a session id was
  // actually sent.
  const bool had_session = session_id().has_value();
  llm::HeaderList headers{{"Accept", std::string(kAccept)}};
  for (auto& header : request_headers())
    headers.push_back(std::move(header));

  auto posted = llm::post_json(*client_, url_, headers, *body, token);
  if (!posted) {
    // An abandoned or closing exchange has nobody left to tell.
    if (token.is_cancelled()) return;
    // A server that cannot be reached at all has gone away with the session.
    const RequestError* request = posted.error().request();
    if (request && request->kind == RequestError::Kind::Connect) {
      end_session_with(message, describe(posted.error()));
    } else {
      fail(message, describe(posted.error()));
    }
    return;
  }
  llm::HttpResponse& response = *posted;
  // Any response carrying the header, even an error status, replaces the stored session id.
  if (auto session = response.header(kSessionIdHeader)) {
    std::lock_guard lock(mutex_);
    session_id_ = std::string(*session);
  }

  const std::uint16_t status = response.status();
  // 202 and 204 carry no answer. For a request that is a failure, since nothing will answer it
  // later; a notification simply ends here.
  if (status == 202 || status == 204) {
    if (message.request_id) fail(message, std::string(kAcceptedWithoutAnswer));
    return;
  }
  if (status < 200 || status > 299) {
    std::string error_body;
    // Reading stops once at least 64 KiB has arrived; the last chunk may take the body somewhat
    // past that.
    while (error_body.size() < kMaxErrorBody) {
      auto chunk = response.next_chunk(token);
      if (!chunk || !*chunk) break;
      error_body += **chunk;
    }
    if (token.is_cancelled()) return;
    if (status == 404 && had_session) {
      end_session_with(message, std::string(kSessionExpired));
      return;
    }
    fail(message, describe_status(status, error_body));
    return;
  }

  // A missing Content-Type becomes "", which matches neither branch and falls through to the
  // unexpected-type failure.
  const std::string type = media_type(response.header("Content-Type").value_or(""));
  bool answered = false;
  // Every message text is delivered, including notifications and server requests that arrive on
  // this stream. `answered` is set once this request's own answer has passed through.
  auto take = [&](std::string text) {
    if (message.request_id && !answered) answered = answers(text, *message.request_id);
    deliver(std::move(text));
  };

  if (type == "text/event-stream") {
    SseEventParser parser;
    std::vector<SseEvent> events;
    for (;;) {
      auto chunk = response.next_chunk(token);
      if (!chunk) {
        if (token.is_cancelled()) return;
        // A stream that breaks after the answer has arrived fails nothing.
        if (!answered) fail(message, describe(chunk.error()));
        return;
      }
      if (!*chunk) break;
      parser.feed(**chunk, events);
      for (auto& event : events) {
        // Only events of type "message" with non-empty data are taken; other events are ignored.
        if (event.type == "message" && !event.data.empty()) take(std::move(event.data));
      }
      events.clear();
      // The answer ends what this exchange is for; the server closes the
      // stream after it, and waiting for that would only hold a thread.
      if (answered) return;
    }
    // The stream ended cleanly but never carried this request's answer.
    if (!answered && message.request_id) fail(message, std::string(kNoAnswerInStream));
    return;
  }

  if (type == "application/json") {
    std::string text;
    for (;;) {
      auto chunk = response.next_chunk(token);
      if (!chunk) {
        if (!token.is_cancelled()) fail(message, describe(chunk.error()));
        return;
      }
      if (!*chunk) break;
      text += **chunk;
    }
    auto value = json::parse(text);
    if (!value) {
      fail(message, fill_placeholders(kInvalidJsonAnswer, {value.error().to_string()}));
      return;
    }
    // A JSON array is a batch: each item is re-serialized and delivered on its own.
    if (value->is_array()) {
      for (const auto& item : *value)
        take(json::to_compact(item));
    } else {
      take(std::move(text));
    }
    if (!answered && message.request_id) fail(message, std::string(kNoAnswerInStream));
    return;
  }

  // Any other media type delivers nothing; only a request is told.
  if (message.request_id) fail(message, std::string(kUnexpectedContentType));
}

void StreamableHttpTransport::release_session() {
  {
    std::lock_guard lock(mutex_);
    // Nothing to release when no session id was ever received, or when the session has already
    // ended.
    if (session_gone_ || !session_id_) return;
  }
  const llm::HeaderList headers = request_headers();

  // libcurl was set up by the HTTP client this transport built.
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return;
  curl_slist* list = nullptr;
  for (const auto& header : headers) {
    // A header with an empty value is written as "Name;", which is the libcurl form for sending a
    // header with no value.
    const std::string line =
        header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    curl_slist* grown = curl_slist_append(list, line.c_str());
    // If appending fails, the headers built so far are kept and the rest are left out.
    if (grown == nullptr) break;
    list = grown;
  }
  // At least 1 ms: libcurl treats a time-out of 0 as no time-out, so a release_timeout of 0
  // becomes 1 ms.
  const long timeout_ms = std::max<long>(1, static_cast<long>(options_.release_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
  // Only http and https are allowed, redirects are not followed, and both the peer certificate and
  // the host name are verified.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // Without NOSIGNAL, libcurl may use signals for its time-outs, which does not suit a program
  // with other threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  // The response body is read and discarded.
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard_body);
  // The release is a courtesy: a server that is gone or refuses it (405)
  // changes nothing here.
  curl_easy_perform(easy);
  // The header list is freed only after the transfer, since libcurl reads it during the transfer.
  curl_slist_free_all(list);
  curl_easy_cleanup(easy);
}

}  // namespace velmoran::mcp
