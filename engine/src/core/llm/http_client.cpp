#include "velmoran/llm/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "velmoran/base/fixed_text.h"
#include "velmoran/base/utf8.h"
#include "velmoran/llm/http_error.h"

namespace velmoran::llm {
namespace detail {
namespace {

// Longer time-outs are cut to this, so that deadlines never overflow the
// steady clock's nanosecond count.
constexpr std::chrono::milliseconds kLongestTimeout = std::chrono::hours(24 * 365 * 100);
// Upper bound of one wait in the event loop; libcurl's own timers and sockets
// and the cancel wake-up end it sooner.
constexpr int kLongestPollMs = 60'000;
// Idle multi handles (each with the idle connections of its cache) kept per
// client: as many as calls that ran at the same time, up to this many.
constexpr std::size_t kMaxIdleMultis = 16;
// Receive buffer per transfer; larger than libcurl's 16 KiB default so that a
// fast stream needs fewer wake-ups.
constexpr long kReceiveBufferBytes = 64 * 1024;
// Body bytes held for the caller before reading pauses.
constexpr std::size_t kMaxPendingBytes = 2 * kReceiveBufferBytes;

CURLcode global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code;
}

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

// Visible ASCII, blanks, tabs and bytes from 0x80 up (raw UTF-8); no controls,
// so a value can never end the header line early.
bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x20 && byte != 0x7F) || byte == '\t';
  });
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

RequestError::Kind classify(CURLcode code, bool status_arrived) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return RequestError::Kind::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return RequestError::Kind::Connect;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return RequestError::Kind::Builder;
    default:
      return status_arrived ? RequestError::Kind::Body : RequestError::Kind::Other;
  }
}

}  // namespace

// What calls of one client share: DNS cache and TLS sessions in a share
// handle, and idle multi handles whose connection caches hold the kept-alive
// connections. libcurl's shared connection cache is not safe across threads,
// so connections are pooled by handing out whole multi handles instead.
struct HttpClientCore {
  HttpClientCore() = default;
  HttpClientCore(const HttpClientCore&) = delete;
  HttpClientCore& operator=(const HttpClientCore&) = delete;

  ~HttpClientCore() {
    // Connections closing in a multi handle may still use the share's TLS
    // session cache, so the share goes last.
    for (CURLM* multi : idle)
      curl_multi_cleanup(multi);
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HttpClientCore*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<HttpClientCore*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  // An idle multi handle, or a new one; null when libcurl is out of memory.
  CURLM* take() {
    {
      std::lock_guard guard(pool_mutex);
      if (!idle.empty()) {
        CURLM* multi = idle.back();
        idle.pop_back();
        return multi;
      }
    }
    return curl_multi_init();
  }

  // Takes back a multi handle with no transfer in it.
  void give_back(CURLM* multi) {
    {
      std::lock_guard guard(pool_mutex);
      if (idle.size() < kMaxIdleMultis) {
        idle.push_back(multi);
        return;
      }
    }
    curl_multi_cleanup(multi);
  }

  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mutex;
  std::vector<CURLM*> idle;  // guarded by pool_mutex
};

// One request and its response, driven on the calling thread.
class HttpTransfer {
 public:
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;
  ~HttpTransfer() { release(); }

  // `body` is POSTed as JSON; without one the request is a GET.
  static Result<std::unique_ptr<HttpTransfer>> start(const HttpClient& client, std::string_view url,
                                                     const HeaderList& headers,
                                                     std::optional<std::string> body);

  static HttpResponse into_response(std::unique_ptr<HttpTransfer> transfer) {
    return HttpResponse(std::move(transfer));
  }

  Result<void> wait_for_headers(const CancellationToken& token) {
    VELMORAN_TRY(drive(token, [this] { return headers_complete_; }));
    if (headers_complete_) return ok();
    if (failure_) return *failure_;
    return RequestError{RequestError::Kind::Other, curl_easy_strerror(CURLE_GOT_NOTHING)};
  }

  Result<std::optional<std::string>> next_chunk(const CancellationToken& token) {
    if (pending_.empty() && !finished_) {
      VELMORAN_TRY(drive(token, [this] { return !pending_.empty(); }));
    }
    if (!pending_.empty()) {
      // A copy of the exact size, so that pending_ keeps its capacity: moving
      // it out would make every later piece regrow a fresh buffer.
      std::optional<std::string> piece(pending_);
      pending_.clear();
      if (paused_) {
        paused_ = false;
        // May hand over the held-back bytes at once, through on_body.
        if (CURLcode code = curl_easy_pause(easy_, CURLPAUSE_CONT); code != CURLE_OK) {
          failure_ = error_from(code);
          release();
        }
      }
      return piece;
    }
    if (failure_) return *failure_;
    return std::optional<std::string>();
  }

  std::uint16_t status() const { return status_; }
  const HeaderList& headers() const { return headers_; }

 private:
  HttpTransfer(std::shared_ptr<HttpClientCore> core, HttpClientOptions options,
               std::optional<std::string> body)
      : core_(std::move(core)),
        options_(options),
        is_get_(!body.has_value()),
        request_body_(std::move(body).value_or(std::string())) {}

  Result<void> configure(std::string_view url, const HeaderList& headers);

  // Runs the transfer until `ready()` holds or the transfer is over. Fails
  // (and aborts the transfer) on cancellation, on the read time-out and on an
  // error of the event loop itself; a failure of the transfer is left in
  // failure_ for the caller to report in its turn.
  template <class Ready>
  Result<void> drive(const CancellationToken& token, Ready ready) {
    if (finished_) return ok();
    watch(token);
    // Silence counts only while we wait: time the caller spent on the last
    // piece is not the server's.
    if (idle_armed_) touch();
    for (;;) {
      if (token.is_cancelled()) {
        return abort({RequestError::Kind::Other, std::string(kRequestCancelled)});
      }
      int running = 0;
      CURLMcode code = curl_multi_perform(multi_, &running);
      if (code != CURLM_OK) {
        return abort({RequestError::Kind::Other, curl_multi_strerror(code)});
      }
      collect_finished();
      if (finished_ || ready()) return ok();
      int wait_ms = kLongestPollMs;
      if (idle_armed_) {
        auto idle = std::chrono::steady_clock::now() - last_activity_;
        if (idle >= options_.read_timeout) {
          return abort(
              {RequestError::Kind::Timeout,
               fill_placeholders(kReadTimedOut, {std::to_string(options_.read_timeout.count())})});
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(options_.read_timeout - idle);
        wait_ms = static_cast<int>(std::min<std::int64_t>(wait_ms, left.count()));
      }
      code = curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
      if (code != CURLM_OK) {
        return abort({RequestError::Kind::Other, curl_multi_strerror(code)});
      }
    }
  }

  // Makes cancellation of `token` wake the event loop. The registration stays
  // until another token is watched or the transfer ends, so that reading a
  // body chunk by chunk registers once.
  void watch(const CancellationToken& token) {
    if (watched_ && *watched_ == token) return;
    wake_.reset();
    watched_ = token;
    CURLM* multi = multi_;
    wake_.emplace(token.on_cancel([multi] { curl_multi_wakeup(multi); }));
  }

  void collect_finished() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE || message->easy_handle != easy_) continue;
      CURLcode result = message->data.result;  // the message dies with the handle
      if (result != CURLE_OK) failure_ = error_from(result);
      release();
      return;
    }
  }

  RequestError error_from(CURLcode code) const {
    std::string message = error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(code);
    return {classify(code, headers_complete_), std::move(message)};
  }

  Result<void> abort(RequestError error) {
    failure_ = error;
    release();
    return error;
  }

  // Ends the transfer: an unfinished one is aborted and its connection
  // closed, a finished one leaves its connection in the multi handle's cache,
  // and the multi handle goes back to the client's pool.
  void release() {
    finished_ = true;
    // First, so that no cancel callback still uses the multi handle once it
    // is back in the pool.
    wake_.reset();
    watched_.reset();
    if (easy_ != nullptr) {
      if (multi_ != nullptr) curl_multi_remove_handle(multi_, easy_);
      curl_easy_cleanup(easy_);
      easy_ = nullptr;
    }
    if (header_list_ != nullptr) {
      curl_slist_free_all(header_list_);
      header_list_ = nullptr;
    }
    if (url_ != nullptr) {
      curl_url_cleanup(url_);
      url_ = nullptr;
    }
    if (multi_ != nullptr) {
      core_->give_back(multi_);
      multi_ = nullptr;
    }
  }

  void touch() { last_activity_ = std::chrono::steady_clock::now(); }

  static size_t on_header(char* data, size_t size, size_t count, void* user) noexcept;
  static size_t on_body(char* data, size_t size, size_t count, void* user) noexcept;
  static size_t on_read(char* buffer, size_t size, size_t count, void* user) noexcept;
  static int on_seek(void* user, curl_off_t offset, int origin) noexcept;
  static int on_prereq(void* user, char*, char*, int, int) noexcept;

  std::shared_ptr<HttpClientCore> core_;
  HttpClientOptions options_;
  bool is_get_ = false;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  CURLU* url_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};

  std::string request_body_;
  std::size_t upload_offset_ = 0;

  std::uint16_t status_ = 0;
  HeaderList headers_;
  bool headers_complete_ = false;
  std::string pending_;  // body bytes received and not yet handed out
  bool paused_ = false;  // reading stopped until pending_ is taken

  bool finished_ = false;  // over: ended, failed or aborted; handles released
  std::optional<RequestError> failure_;

  // The read time-out runs from the moment the connection is ready; until
  // then the connect time-out (libcurl's) applies.
  bool idle_armed_ = false;
  std::chrono::steady_clock::time_point last_activity_;

  std::optional<CancellationToken> watched_;
  std::optional<CancellationCallback> wake_;
};

Result<std::unique_ptr<HttpTransfer>> HttpTransfer::start(const HttpClient& client,
                                                          std::string_view url,
                                                          const HeaderList& headers,
                                                          std::optional<std::string> body) {
  for (const auto& header : headers) {
    if (!is_valid_header_name(header.name)) {
      return RequestError{RequestError::Kind::Builder, std::string(kInvalidHeaderName)};
    }
    if (!is_valid_header_value(header.value)) {
      return RequestError{RequestError::Kind::Builder,
                          fill_placeholders(kInvalidHeaderValue, {header.name})};
    }
  }
  std::unique_ptr<HttpTransfer> transfer(
      new HttpTransfer(client.core_, client.options_, std::move(body)));
  VELMORAN_TRY(transfer->configure(url, headers));
  return transfer;
}

Result<void> HttpTransfer::configure(std::string_view url, const HeaderList& headers) {
  const RequestError out_of_memory{RequestError::Kind::Other,
                                   curl_easy_strerror(CURLE_OUT_OF_MEMORY)};
  // A NUL byte would cut the URL short where libcurl reads it.
  if (url.find('\0') != std::string_view::npos) {
    return RequestError{RequestError::Kind::Builder, curl_url_strerror(CURLUE_MALFORMED_INPUT)};
  }
  url_ = curl_url();
  if (url_ == nullptr) return out_of_memory;
  if (CURLUcode code = curl_url_set(url_, CURLUPART_URL, std::string(url).c_str(), 0);
      code != CURLUE_OK) {
    return RequestError{RequestError::Kind::Builder, curl_url_strerror(code)};
  }

  auto append = [&](const std::string& line) {
    curl_slist* list = curl_slist_append(header_list_, line.c_str());
    if (list == nullptr) return false;
    header_list_ = list;
    return true;
  };
  // An empty "Expect:" stops libcurl from waiting for 100-continue on large
  // bodies.
  bool listed = is_get_ || (append("Content-Type: application/json") && append("Expect:"));
  for (const auto& header : headers) {
    // "Name:" with nothing after it would remove the header; "Name;" sends it empty.
    std::string_view value = trim_blanks(header.value);
    listed =
        listed && append(value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  if (!listed) return out_of_memory;

  multi_ = core_->take();
  easy_ = curl_easy_init();
  if (multi_ == nullptr || easy_ == nullptr) return out_of_memory;

  long connect_ms = std::max<long>(
      1, static_cast<long>(std::min(options_.connect_timeout, kLongestTimeout).count()));
  options_.read_timeout =
      std::clamp(options_.read_timeout, std::chrono::milliseconds(0), kLongestTimeout);
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy_, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_buffer_);
  set(CURLOPT_CURLU, url_);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  set(CURLOPT_SHARE, core_->share);
  set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  if (is_get_) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body_.size()));
    set(CURLOPT_READFUNCTION, &HttpTransfer::on_read);
    set(CURLOPT_READDATA, this);
    set(CURLOPT_SEEKFUNCTION, &HttpTransfer::on_seek);
    set(CURLOPT_SEEKDATA, this);
  }
  set(CURLOPT_HTTPHEADER, header_list_);
  set(CURLOPT_HEADERFUNCTION, &HttpTransfer::on_header);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &HttpTransfer::on_body);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_PREREQFUNCTION, &HttpTransfer::on_prereq);
  set(CURLOPT_PREREQDATA, this);
  if (code != CURLE_OK) return RequestError{RequestError::Kind::Other, curl_easy_strerror(code)};
  if (CURLMcode added = curl_multi_add_handle(multi_, easy_); added != CURLM_OK) {
    return RequestError{RequestError::Kind::Other, curl_multi_strerror(added)};
  }
  return ok();
}

size_t HttpTransfer::on_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto* self = static_cast<HttpTransfer*>(user);
  const size_t length = size * count;
  self->touch();
  // Trailers of a chunked body come through here too; they are not headers
  // of the response.
  if (self->headers_complete_) return length;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  try {
    if (line.starts_with("HTTP/")) {
      // A new response begins (after an informational one).
      self->headers_.clear();
    } else if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {
        self->status_ = static_cast<std::uint16_t>(code);
        self->headers_complete_ = true;
      }
    } else if ((line.front() == ' ' || line.front() == '\t') && !self->headers_.empty()) {
      // An obsolete folded line continues the previous header's value.
      std::string& value = self->headers_.back().value;
      value += ' ';
      value += trim_blanks(line);
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      self->headers_.push_back(
          {std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1)))});
    }
  } catch (...) {
    return 0;  // out of memory: libcurl fails the transfer
  }
  return length;
}

size_t HttpTransfer::on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* self = static_cast<HttpTransfer*>(user);
  const size_t length = size * count;
  self->touch();
  // Bytes wait here only until the caller takes them; past a bound, reading
  // pauses (libcurl keeps this piece and hands it over again on resuming), so
  // a fast server cannot pile the whole body up in memory.
  if (!self->pending_.empty() && self->pending_.size() + length > kMaxPendingBytes) {
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  try {
    self->pending_.append(data, length);
  } catch (...) {
    return 0;
  }
  return length;
}

size_t HttpTransfer::on_read(char* buffer, size_t size, size_t count, void* user) noexcept {
  auto* self = static_cast<HttpTransfer*>(user);
  self->touch();
  size_t length = std::min(size * count, self->request_body_.size() - self->upload_offset_);
  std::copy_n(self->request_body_.data() + self->upload_offset_, length, buffer);
  self->upload_offset_ += length;
  return length;
}

// libcurl rewinds the body when it resends the request on a fresh connection
// after a kept-alive one turned out to be dead.
int HttpTransfer::on_seek(void* user, curl_off_t offset, int origin) noexcept {
  auto* self = static_cast<HttpTransfer*>(user);
  if (origin != SEEK_SET || offset < 0 ||
      static_cast<std::size_t>(offset) > self->request_body_.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  self->upload_offset_ = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int HttpTransfer::on_prereq(void* user, char*, char*, int, int) noexcept {
  auto* self = static_cast<HttpTransfer*>(user);
  self->idle_armed_ = true;
  self->touch();
  return CURL_PREREQFUNC_OK;
}

}  // namespace detail

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  if (CURLcode code = detail::global_init(); code != CURLE_OK) {
    return EngineError::internal(
        fill_placeholders(kFailedToBuildClient, {curl_easy_strerror(code)}));
  }
  auto core = std::make_shared<detail::HttpClientCore>();
  core->share = curl_share_init();
  if (core->share == nullptr) {
    return EngineError::internal(
        fill_placeholders(kFailedToBuildClient, {curl_easy_strerror(CURLE_OUT_OF_MEMORY)}));
  }
  CURLSHcode code = curl_share_setopt(core->share, CURLSHOPT_USERDATA, core.get());
  if (code == CURLSHE_OK) {
    code = curl_share_setopt(core->share, CURLSHOPT_LOCKFUNC, &detail::HttpClientCore::lock);
  }
  if (code == CURLSHE_OK) {
    code = curl_share_setopt(core->share, CURLSHOPT_UNLOCKFUNC, &detail::HttpClientCore::unlock);
  }
  if (code == CURLSHE_OK)
    code = curl_share_setopt(core->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (code == CURLSHE_OK) {
    code = curl_share_setopt(core->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  if (code != CURLSHE_OK) {
    return EngineError::internal(
        fill_placeholders(kFailedToBuildClient, {curl_share_strerror(code)}));
  }
  return std::shared_ptr<HttpClient>(new HttpClient(options, std::move(core)));
}

HttpClient::HttpClient(HttpClientOptions options, std::shared_ptr<detail::HttpClientCore> core)
    : options_(options), core_(std::move(core)) {}

HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClientRegistry::client_for(std::uint64_t timeout_secs) {
  std::lock_guard lock(mutex_);
  if (auto found = clients_.find(timeout_secs); found != clients_.end()) return found->second;
  constexpr std::uint64_t kLongestSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(detail::kLongestTimeout).count();
  std::chrono::milliseconds timeout = std::chrono::seconds(std::min(timeout_secs, kLongestSeconds));
  auto client = VELMORAN_TRY(HttpClient::create({timeout, timeout}));
  clients_.emplace(timeout_secs, client);
  return client;
}

Result<std::shared_ptr<HttpClient>> shared_http_client(HttpClientRegistry& registry,
                                                       std::uint64_t timeout_secs) {
  return registry.client_for(timeout_secs);
}

HttpResponse::HttpResponse(std::unique_ptr<detail::HttpTransfer> transfer)
    : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

std::uint16_t HttpResponse::status() const {
  return transfer_->status();
}

const HeaderList& HttpResponse::headers() const {
  return transfer_->headers();
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& header : transfer_->headers()) {
    if (equals_ignore_ascii_case(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> HttpResponse::header_values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& header : transfer_->headers()) {
    if (equals_ignore_ascii_case(header.name, name)) values.emplace_back(header.value);
  }
  return values;
}

Result<std::optional<std::string>> HttpResponse::next_chunk(const CancellationToken& token) {
  return transfer_->next_chunk(token);
}

Result<HttpResponse> post_json(const HttpClient& client, std::string_view url,
                               const HeaderList& headers, const json::Json& body,
                               const CancellationToken& token) {
  if (token.is_cancelled()) {
    return RequestError{RequestError::Kind::Other, std::string(kRequestCancelled)};
  }
  auto transfer =
      VELMORAN_TRY(detail::HttpTransfer::start(client, url, headers, json::to_compact(body)));
  VELMORAN_TRY(transfer->wait_for_headers(token));
  return detail::HttpTransfer::into_response(std::move(transfer));
}

Result<HttpResponse> post_json_stream(const HttpClient& client, std::string_view url,
                                      const HeaderList& headers, const json::Json& body,
                                      const CancellationToken& token) {
  auto response = VELMORAN_TRY(post_json(client, url, headers, body, token));
  if (response.status() >= 200 && response.status() <= 299) return response;
  EngineError error = http_error_from_response(std::move(response), token);
  if (const auto* http = error.http_status();
      http && is_context_overflow(http->status, http->body)) {
    return EngineError::context_window_exceeded(http->body);
  }
  return error;
}

Result<HttpResponse> get(const HttpClient& client, std::string_view url, const HeaderList& headers,
                         const CancellationToken& token) {
  if (token.is_cancelled()) {
    return RequestError{RequestError::Kind::Other, std::string(kRequestCancelled)};
  }
  auto transfer = VELMORAN_TRY(detail::HttpTransfer::start(client, url, headers, std::nullopt));
  VELMORAN_TRY(transfer->wait_for_headers(token));
  return detail::HttpTransfer::into_response(std::move(transfer));
}

}  // namespace velmoran::llm
