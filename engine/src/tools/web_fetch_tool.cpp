/*
 * Fetches one web page for the model and returns it as text. execute parses the arguments and URL,
 * and accepts only http and https. checked_address then finds the address to use: a literal IP, or
 * the first result of a cancellable lookup on the blocking pool, but only once every resolved
 * address has passed settings.may_connect. fetch_from drives a libcurl multi handle pinned to that
 * address. In it, on_header judges the final response head and on_body caps the body, both writing
 * into the shared Exchange that fetch_from reads once the transfer loop ends.
 */
#include "velmoran/tools/web_fetch_tool.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <utility>

#include "velmoran/base/blocking_pool.h"
#include "velmoran/base/oneshot.h"
#include "velmoran/base/utf8.h"
#include "velmoran/tools/fixed_text.h"
#include "velmoran/tools/html_to_text.h"
#include "velmoran/tools/http_status.h"
#include "velmoran/tools/tool_arguments.h"
#include "velmoran/tools/web_url.h"

namespace velmoran::tools {

namespace {

// How long one wait of the transfer loop may last; cancellation wakes it
// sooner, so this only bounds a lost wake-up.
constexpr int kPollMilliseconds = 1000;

struct WebFetchArgs {
  std::string url;
};

// Reads the single required string field `url`; any reader failure returns early through
// VELMORAN_TRY.
Result<WebFetchArgs> read_args(const json::Json& value) {
  const auto record = VELMORAN_TRY(json::RecordReader::open(value, "WebFetchArgs", {"url"}));
  WebFetchArgs args;
  args.url = VELMORAN_TRY(record.required<std::string>("url"));
  return args;
}

// Every error this tool reports is a tool-execution error carrying the given text.
EngineError failure(std::string text) {
  return EngineError::tool_execution(std::move(text));
}

EngineError cancelled() {
  return failure(std::string(kWebFetchCancelledText));
}

// Accepts only space through tilde, plus tab, so header values with control or non-ASCII bytes are
// never copied into messages; an empty value passes.
bool is_printable_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return (c >= ' ' && c <= '~') || c == '\t'; });
}

// Strips only spaces and tabs from both ends, so " text/html\t" becomes "text/html".
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// The function-local static makes curl_global_init run once, even when several threads call this
// at the same time.
void initialise_curl() {
  // Before any thread makes a handle; later calls find it done.
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)initialised;
}

// One request and what has arrived of its response.
struct Exchange {
  std::string_view url_text;  // as the model wrote it, for the messages
  // Most body bytes kept; on_body stops the transfer when the body reaches it.
  std::size_t body_cap = 0;
  // Lets on_header read the response status from the handle that is calling it.
  CURL* easy = nullptr;
  // The headers of the latest response head (interim 1xx heads are dropped).
  std::vector<std::pair<std::string, std::string>> headers;
  // Set when the final head has been judged; header lines after that, such as trailers, are
  // ignored.
  bool head_done = false;
  // The call's failure, decided when the head was complete.
  std::optional<std::string> refusal;
  // Chosen by judge_head and read after the transfer to decide whether the body is HTML.
  ContentClass content_class = ContentClass::Text;
  std::string body;
  // Set by on_body once the cap is reached; fetch_from then accepts the write error it caused and
  // appends a note.
  bool truncated = false;

  // Case-insensitive lookup that returns the first header with that name, as a view into
  // `headers`, valid until they change.
  std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& [header_name, value] : headers) {
      if (equals_ignore_ascii_case(header_name, name)) return value;
    }
    return std::nullopt;
  }

  std::optional<std::string> judge_head(long status) {
    const std::string status_text = http_status_text(static_cast<std::uint16_t>(status));
    if (status >= 300 && status <= 399) {
      const auto location = header("Location");
      const std::string_view target =
          location && is_printable_ascii(*location) ? *location : kMissingLocationText;
      return fill_placeholders(kRedirectedText, {url_text, status_text, target});
    }
    // This check runs after the 3xx case, so here it catches 1xx, 4xx, 5xx and anything else
    // outside 200–299.
    if (status < 200 || status > 299)
      return fill_placeholders(kHttpStatusText, {url_text, status_text});
    // Only a 2xx reaches this point; content_class is left at Text for any refused head.
    const std::string content_type = content_type_text(header("Content-Type"));
    content_class = classify_content_type(content_type);
    if (content_class == ContentClass::Unsupported) {
      return fill_placeholders(kUnsupportedContentTypeText, {url_text, content_type});
    }
    return std::nullopt;
  }
};

// libcurl calls this once per head line, including the status line and the blank line that ends
// each head.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  // Trailers of a chunked body come through here too; they change nothing.
  if (exchange.head_done) return length;
  std::string_view line(data, length);
  // Drops the CR LF (or lone LF) ending the line before it is examined.
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  // A status line starts a new head, so the headers of a 100 Continue do not mix with those of the
  // real response.
  if (line.starts_with("HTTP/")) {
    exchange.headers.clear();
    return length;
  }
  if (!line.empty()) {
    // A line without a colon is skipped; the value is trimmed but the name is kept as sent.
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      exchange.headers.emplace_back(std::string(line.substr(0, colon)),
                                    std::string(trim_blanks(line.substr(colon + 1))));
    }
    return length;
  }
  // The blank line ends a head; its status now decides what happens to the body.
  long status = 0;
  curl_easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &status);
  // An interim answer (100 Continue); the real head follows.
  if (status < 200 && status >= 100) return length;
  exchange.head_done = true;
  exchange.refusal = exchange.judge_head(status);
  // A refused head ends the transfer before any of the body is read.
  return exchange.refusal ? 0 : length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  // room is never negative: with cap 10, 8 bytes held and a 5-byte chunk, room is 2, so 2 bytes
  // are appended and the body reaches the cap.
  const std::size_t room = exchange.body_cap - std::min(exchange.body.size(), exchange.body_cap);
  exchange.body.append(data, std::min(length, room));
  // A cap of 0 marks the body truncated at its first chunk.
  if (exchange.body.size() < exchange.body_cap) return length;
  // Full: stop reading and drop the rest of the response unread.
  exchange.truncated = true;
  // libcurl reports this return as CURLE_WRITE_ERROR; fetch_from counts that as complete when
  // `truncated` is set.
  return CURL_WRITEFUNC_ERROR;
}

// The handles of one transfer, released in the order libcurl needs.
class Transfer {
 public:
  Transfer() : easy_(curl_easy_init()), multi_(curl_multi_init()) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // The easy handle must leave the multi handle before either is cleaned up. The connect-to list
  // is freed last because the easy handle refers to it through CURLOPT_CONNECT_TO.
  ~Transfer() {
    if (added_) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (connect_to_ != nullptr) curl_slist_free_all(connect_to_);
  }

  CURL* easy() const { return easy_; }
  CURLM* multi() const { return multi_; }
  bool is_valid() const { return easy_ != nullptr && multi_ != nullptr; }
  char* error_buffer() { return error_.data(); }

  void set_connect_to(curl_slist* list) { connect_to_ = list; }
  // added_ records success so that the destructor removes only a handle that was actually added.
  CURLMcode start() {
    const CURLMcode code = curl_multi_add_handle(multi_, easy_);
    added_ = code == CURLM_OK;
    return code;
  }

 private:
  CURL* easy_;
  CURLM* multi_;
  curl_slist* connect_to_ = nullptr;
  bool added_ = false;
  // libcurl writes its detailed message here through CURLOPT_ERRORBUFFER; zero-filled, so an empty
  // string means no message was written.
  std::array<char, CURL_ERROR_SIZE> error_{};
};

// The first failure among a run of curl_easy_setopt calls.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}
  template <class Value>
  void set(CURLoption option, Value value) {
    // After the first failure the later options are skipped, so code() reports that first failure
    // and one check covers the whole run.
    if (code_ == CURLE_OK) code_ = curl_easy_setopt(easy_, option, value);
  }
  CURLcode code() const { return code_; }

 private:
  CURL* easy_;
  CURLcode code_ = CURLE_OK;
};

// Prefers libcurl's detailed message in the error buffer, and falls back to the generic text for
// the code when the buffer is empty.
std::string transfer_error_text(CURLcode code, const char* buffer) {
  if (buffer != nullptr && buffer[0] != '\0') return buffer;
  return curl_easy_strerror(code);
}

using Lookup = Result<std::vector<IpAddress>, std::string>;

}  // namespace

// A missing or unprintable header gives an empty string, which classify_content_type treats as
// Text. Lower-casing makes the matching case-insensitive.
std::string content_type_text(std::optional<std::string_view> header) {
  if (!header || !is_printable_ascii(*header)) return {};
  return to_lower_ascii(*header);
}

// Matches substrings of the whole value, parameters included. "text/html; charset=utf-8" gives
// Html, "application/ld+json" gives Text, "" gives Text and "image/png" gives Unsupported.
ContentClass classify_content_type(std::string_view content_type) {
  const auto contains = [&](std::string_view part) {
    return content_type.find(part) != std::string_view::npos;
  };
  // HTML is tested first because "text/html" would also match the "text/" prefix below.
  if (contains("text/html") || contains("application/xhtml")) return ContentClass::Html;
  if (content_type.starts_with("text/") || contains("json") || contains("xml") ||
      content_type.empty()) {
    return ContentClass::Text;
  }
  return ContentClass::Unsupported;
}

// Resolves with getaddrinfo for stream sockets of both families, returning the message text on
// failure; entries of other families are skipped.
Result<std::vector<IpAddress>, std::string> resolve_with_system(const std::string& host,
                                                                std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The port goes in as the service string, so the results carry it, although only the addresses
  // are kept.
  const int code = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (code != 0) {
    // EAI_SYSTEM means the cause is in errno, so that text is reported instead of gai_strerror's.
    if (code == EAI_SYSTEM) return IoError::from_errno(errno).to_string();
    return std::string(::gai_strerror(code));
  }
  std::vector<IpAddress> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      // s_addr is in network byte order; ntohl gives the host-order integer IpAddress::v4 takes.
      addresses.push_back(IpAddress::v4(ntohl(address->sin_addr.s_addr)));
    } else if (entry->ai_family == AF_INET6) {
      const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      std::array<std::uint8_t, 16> bytes{};
      std::copy_n(address->sin6_addr.s6_addr, 16, bytes.begin());
      addresses.push_back(IpAddress::v6(bytes));
    }
  }
  ::freeaddrinfo(found);
  return addresses;
}

namespace {

// Writes the eight 16-bit groups as big-endian bytes, so group 0x2001 becomes 0x20, 0x01. Its only
// caller passes Ipv4 or Ipv6 hosts.
IpAddress literal_address(const UrlHost& host) {
  if (host.kind == UrlHost::Kind::Ipv4) return IpAddress::v4(host.ipv4);
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t group = 0; group < 8; ++group) {
    bytes[2 * group] = static_cast<std::uint8_t>(host.ipv6[group] >> 8);
    bytes[2 * group + 1] = static_cast<std::uint8_t>(host.ipv6[group] & 0xFF);
  }
  return IpAddress::v6(bytes);
}

// The address the request will connect to: the host's own when it is an
// address, else the first the name resolves to, once every address it
// resolves to has passed the check.
Result<IpAddress> checked_address(const WebUrl& url, std::uint16_t port,
                                  const WebFetchSettings& settings,
                                  const CancellationToken& token) {
  const std::string host_text = url.host_text();
  // A literal address needs no lookup and is checked on its own.
  if (url.host->kind == UrlHost::Kind::Ipv4 || url.host->kind == UrlHost::Kind::Ipv6) {
    const IpAddress address = literal_address(*url.host);
    if (!settings.may_connect(address)) {
      return failure(fill_placeholders(kNonPublicAddressText, {host_text}));
    }
    return address;
  }

  // The lookup may take long; the call stops waiting when cancelled and
  // leaves the lookup to finish on the pool, its answer dropped.
  auto [answer, answered] = make_oneshot<Lookup>();
  // The task captures copies of the resolver, the name and the port, so it stays valid if this
  // call returns before the lookup ends.
  auto lookup = spawn_blocking(
      [resolve = settings.resolve, name = url.host->name, port,
       answer = std::move(answer)]() mutable { std::move(answer).send(resolve(name, port)); });
  Received<Lookup> received = answered.recv(token);
  if (received.status() == WaitStatus::Cancelled) return cancelled();
  // Not cancelled, but no answer came back.
  if (!received) {
    return failure(fill_placeholders(kResolveFailedText, {host_text, "the lookup did not finish"}));
  }
  const Lookup& addresses = *received;
  if (!addresses) {
    return failure(fill_placeholders(kResolveFailedText, {host_text, addresses.error()}));
  }
  // A successful lookup that yields no addresses is its own failure.
  if (addresses->empty()) return failure(fill_placeholders(kNoAddressText, {host_text}));
  // Every address must pass, not only the one used, so a name that mixes allowed and refused
  // addresses is refused outright.
  for (const IpAddress& address : *addresses) {
    if (!settings.may_connect(address)) {
      return failure(fill_placeholders(kResolvesToNonPublicText, {host_text, address.to_string()}));
    }
  }
  return addresses->front();
}

// The GET itself, connecting only to `target`. `url_text` is the URL as the
// model wrote it, for the messages.
Result<std::string> fetch_from(std::string_view url_text, const WebUrl& url,
                               const IpAddress& target, std::uint16_t port,
                               const WebFetchSettings& settings, const CancellationToken& token) {
  initialise_curl();
  // Declared first so that it outlives the handles whose callbacks write it.
  Exchange exchange;
  exchange.url_text = url_text;
  exchange.body_cap = settings.body_cap;
  Transfer transfer;
  if (!transfer.is_valid()) {
    return failure(fill_placeholders(kBuildClientFailedText, {"libcurl could not make a handle"}));
  }
  exchange.easy = transfer.easy();

  // Every connection of this transfer goes to the checked address, whatever
  // the host name would resolve to now.
  const std::string address_text =
      target.is_v4() ? target.to_string() : std::string("[") + target.to_string() + "]";
  curl_slist* connect_to =
      curl_slist_append(nullptr, ("::" + address_text + ":" + std::to_string(port)).c_str());
  // curl_slist_append returns null when it cannot allocate.
  if (connect_to == nullptr) {
    return failure(
        fill_placeholders(kBuildClientFailedText, {curl_easy_strerror(CURLE_OUT_OF_MEMORY)}));
  }
  // From here the Transfer owns the list and frees it after the easy handle.
  transfer.set_connect_to(connect_to);
  // Serialized without the fragment, which is never sent to the server.
  const std::string request_url = url.serialize(false);

  Options options(transfer.easy());
  options.set(CURLOPT_ERRORBUFFER, transfer.error_buffer());
  options.set(CURLOPT_URL, request_url.c_str());
  options.set(CURLOPT_HTTPGET, 1L);
  // Only http and https may be used, and redirects are not followed, so a 3xx reaches judge_head
  // instead.
  options.set(CURLOPT_PROTOCOLS_STR, "http,https");
  options.set(CURLOPT_FOLLOWLOCATION, 0L);
  options.set(CURLOPT_CONNECT_TO, connect_to);
  // An empty proxy switches off the proxies the environment names.
  options.set(CURLOPT_PROXY, "");
  // "*" also turns off proxying for every host, whatever the environment says.
  options.set(CURLOPT_NOPROXY, "*");
  options.set(CURLOPT_SSL_VERIFYPEER, 1L);
  options.set(CURLOPT_SSL_VERIFYHOST, 2L);
  // The limit covers the whole transfer, connection through the last body byte.
  options.set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.time_limit.count()));
  // Stops libcurl from using signals for its timeouts, which it needs when used from several
  // threads.
  options.set(CURLOPT_NOSIGNAL, 1L);
  options.set(CURLOPT_HEADERFUNCTION, &on_header);
  options.set(CURLOPT_HEADERDATA, &exchange);
  options.set(CURLOPT_WRITEFUNCTION, &on_body);
  options.set(CURLOPT_WRITEDATA, &exchange);
  if (options.code() != CURLE_OK) {
    return failure(fill_placeholders(kBuildClientFailedText, {curl_easy_strerror(options.code())}));
  }
  if (const CURLMcode started = transfer.start(); started != CURLM_OK) {
    return failure(fill_placeholders(kBuildClientFailedText, {curl_multi_strerror(started)}));
  }

  CURLcode outcome = CURLE_OK;
  {
    // The block makes the cancellation callback unregister before the results are read and before
    // the handles are destroyed.
    CURLM* multi = transfer.multi();
    // Wakes the poll below at once when the turn is cancelled; unregistered
    // before the handles go.
    const CancellationCallback wake = token.on_cancel([multi] { curl_multi_wakeup(multi); });
    // Each pass lets libcurl do whatever work is ready, then sleeps in curl_multi_poll until a
    // socket is ready, a wake-up comes or a second passes. Returning from inside the loop destroys
    // the Transfer, which aborts the request.
    for (;;) {
      int running = 0;
      const CURLMcode performed = curl_multi_perform(multi, &running);
      if (performed != CURLM_OK) {
        return failure(
            fill_placeholders(kRequestFailedText, {url_text, curl_multi_strerror(performed)}));
      }
      // Zero running handles means the one transfer has finished, whether it succeeded or not.
      if (running == 0) break;
      if (token.is_cancelled()) return cancelled();
      const CURLMcode polled = curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr);
      if (polled != CURLM_OK) {
        return failure(
            fill_placeholders(kRequestFailedText, {url_text, curl_multi_strerror(polled)}));
      }
    }
    int queued = 0;
    // Drains libcurl's message queue; the CURLMSG_DONE message carries the easy handle's final
    // result code.
    while (const CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE) outcome = message->data.result;
    }
  }

  // A refused head also fails the transfer with a write error, so the refusal text is checked
  // first and takes its place.
  if (exchange.refusal) return failure(*exchange.refusal);
  // A write error counts as success only when on_body raised it at the cap; any other write error
  // is a failure.
  const bool complete = outcome == CURLE_OK || (outcome == CURLE_WRITE_ERROR && exchange.truncated);
  if (!complete) {
    const std::string text = transfer_error_text(outcome, transfer.error_buffer());
    // Once the head was judged, the failure happened while reading the body, which gets its own
    // message.
    if (exchange.head_done) return failure(fill_placeholders(kBodyReadFailedText, {text}));
    return failure(fill_placeholders(kRequestFailedText, {url_text, text}));
  }

  // The raw bytes are decoded first, then HTML is turned into text; the truncation note is added
  // after conversion so the converter never sees it.
  std::string text = decode_lossy(exchange.body);
  if (exchange.content_class == ContentClass::Html) text = html_to_text(text);
  if (exchange.truncated) {
    text += fill_placeholders(kContentTruncatedNote, {std::to_string(settings.body_cap)});
  }
  return text;
}

}  // namespace

// A JSON schema for an object whose only property is the required string `url`.
ToolDefinition WebFetchTool::definition() const {
  json::Json url = json::Json::object();
  url["type"] = "string";
  url["description"] = kUrlArgumentDescription;
  json::Json properties = json::Json::object();
  properties["url"] = std::move(url);
  json::Json parameters = json::Json::object();
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  parameters["required"] = json::Json::array({"url"});
  return make_tool_definition(std::string(kWebFetchToolName), std::string(kWebFetchDescription),
                              std::move(parameters));
}

// The tool is marked read-only and runs without asking approval for each call.
ToolTraits WebFetchTool::traits() const {
  return ToolTraits{.read_only = true, .per_call_approval = false, .kind = ToolKind::Fetch};
}

// Steps run in this order: arguments, cancellation, URL parse, scheme check, address check, a
// second cancellation check, then the fetch. Each returns its failure as soon as it occurs.
Result<std::string> WebFetchTool::execute(std::string_view arguments,
                                          const ToolContext& ctx) const {
  const auto args = VELMORAN_TRY(read_tool_arguments(arguments, read_args));
  const CancellationToken& token = ctx.cancel_token;
  if (token.is_cancelled()) return cancelled();

  auto url = parse_web_url(args.url);
  if (!url) {
    return failure(fill_placeholders(kInvalidUrlText, {args.url, url_error_text(url.error())}));
  }
  if (url->scheme != "http" && url->scheme != "https") {
    return failure(fill_placeholders(kUnsupportedSchemeText, {url->scheme}));
  }
  // A parsed http or https URL always has a host and a port.
  const std::uint16_t port = url->port_or_default().value_or(0);
  const IpAddress target = VELMORAN_TRY(checked_address(*url, port, settings_, token));
  // Checked again because cancellation may arrive while the address is being found.
  if (token.is_cancelled()) return cancelled();
  return fetch_from(args.url, *url, target, port, settings_, token);
}

}  // namespace velmoran::tools
