// web_fetch: the model reads one web resource as plain text.
//
// One GET of an http or https URL, built to be safe in a model's hands:
// - the URL is parsed the WHATWG way (web_url.h) and only http and https are
//   accepted;
// - the host must be, or resolve only to, public addresses (address_policy.h):
//   an address literal is checked as it is; a name is looked up and every
//   address it resolves to is checked, and the connection is then pinned to
//   the first of them, so a second lookup can't swap in another address;
// - proxies named in the environment are ignored (a proxy would make the
//   connection elsewhere, past the check); TLS verification stays on;
// - redirects are reported with their target, never followed;
// - 20 seconds for the whole exchange after the lookup; bodies are cut at
//   256 KiB; only text-like content types are read (HTML is reduced to its
//   text, html_to_text.h; anything else text-like is returned as it is), always
//   as UTF-8 with invalid bytes shown as U+FFFD.
// Every call has its own connection: no cookie, cache or connection survives.
//
// Threading: immutable; one instance serves concurrent calls from any thread.
// `execute` blocks for the exchange (the lookup runs on the blocking pool).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmoran/tools/address_policy.h"
#include "velmoran/tools/tool.h"

namespace velmoran::tools {

inline constexpr std::string_view kWebFetchToolName = "web_fetch";
inline constexpr std::string_view kWebFetchDescription =
    "Fetch a web page or other text-like resource (HTML, plain text, JSON, XML) from a public "
    "http(s) URL and return its content as plain text. HTML is stripped of markup. Requests time "
    "out after 20 seconds, redirects are not followed automatically (the redirect target is "
    "reported instead), and content is truncated at 256 KiB. Only publicly-routable addresses can "
    "be fetched.";
inline constexpr std::string_view kUrlArgumentDescription = "The http:// or https:// URL to fetch";

// The failures, all `EngineError::ToolExecution`. "URL" placeholders are the
// URL text exactly as the model gave it; "host" ones the parsed host
// (brackets kept for IPv6).
inline constexpr std::string_view kWebFetchCancelledText = "web_fetch cancelled";
// URL, the parser's message.
inline constexpr std::string_view kInvalidUrlText = "Invalid URL '{}': {}";
// The parsed scheme.
inline constexpr std::string_view kUnsupportedSchemeText =
    "Unsupported URL scheme '{}': only http and https are allowed";
// Host.
inline constexpr std::string_view kNonPublicAddressText =
    "Refusing to fetch {}: address is not publicly routable";
// Host, the resolver's error text.
inline constexpr std::string_view kResolveFailedText = "Failed to resolve host '{}': {}";
// Host.
inline constexpr std::string_view kNoAddressText = "Host '{}' did not resolve to any address";
// Host, the refused address (IPv6 without brackets).
inline constexpr std::string_view kResolvesToNonPublicText =
    "Refusing to fetch {}: resolves to non-public address {}";
// The HTTP library's error text.
inline constexpr std::string_view kBuildClientFailedText = "Failed to build HTTP client: {}";
// URL, the HTTP library's error text.
inline constexpr std::string_view kRequestFailedText = "Request to {} failed: {}";
// URL, the status ("301 Moved Permanently"), the Location value.
inline constexpr std::string_view kRedirectedText =
    "{} redirected ({}) to {}; fetch that URL directly if you want to follow it";
// Stands for a Location header that is absent or not printable ASCII.
inline constexpr std::string_view kMissingLocationText = "(missing Location header)";
// URL, the status.
inline constexpr std::string_view kHttpStatusText = "{} returned HTTP {}";
// URL, the lower-cased Content-Type.
inline constexpr std::string_view kUnsupportedContentTypeText =
    "{} has unsupported content type '{}'; web_fetch only supports text-like content";
// The HTTP library's error text.
inline constexpr std::string_view kBodyReadFailedText = "Failed reading response body: {}";
// Follows a body cut at the cap; the placeholder is the cap.
inline constexpr std::string_view kContentTruncatedNote = "\n[content truncated at {} bytes]\n";

// How a response's Content-Type is treated.
enum class ContentClass : std::uint8_t {
  Html,         // "text/html" or "application/xhtml" anywhere in it
  Text,         // starts with "text/", holds "json" or "xml", or is empty
  Unsupported,  // anything else: refused before the body is read
};

// The Content-Type value as judged: lower-cased (ASCII), or empty when the
// header is absent or holds a byte other than printable ASCII and tab.
std::string content_type_text(std::optional<std::string_view> header);
// The class of a value returned by `content_type_text`.
ContentClass classify_content_type(std::string_view content_type);

// Looks a host name up (`port` goes along as the service), returning every
// address in the resolver's order, or the resolver's error text.
using HostResolver =
    std::function<Result<std::vector<IpAddress>, std::string>(const std::string&, std::uint16_t)>;

// The system resolver (getaddrinfo, stream sockets, any family). Blocks.
Result<std::vector<IpAddress>, std::string> resolve_with_system(const std::string& host,
                                                                std::uint16_t port);

// The fixed settings of every call. Only tests change them: to reach their
// loopback server (through `may_connect`), to answer lookups of made-up names
// and to make a time-out quick.
struct WebFetchSettings {
  // The whole exchange: connecting, sending, the response head and the body.
  std::chrono::milliseconds time_limit = std::chrono::seconds(20);
  // The most body bytes kept; a body that reaches it is cut and noted.
  std::size_t body_cap = 262144;
  // Which addresses may be connected to.
  std::function<bool(const IpAddress&)> may_connect = is_public_address;
  HostResolver resolve = resolve_with_system;
};

class WebFetchTool final : public Tool {
 public:
  WebFetchTool() = default;
  explicit WebFetchTool(WebFetchSettings settings) : settings_(std::move(settings)) {}

  ToolDefinition definition() const override;

  // Uses `ctx.cancel_token` only: a cancellation ends the call at once with
  // "web_fetch cancelled", wherever it stands (a lookup still running on the
  // blocking pool finishes there and is dropped). Errors: `Parse` "failed to
  // parse arguments: " and the reader's message; `ToolExecution` with one of
  // the texts above.
  Result<std::string> execute(std::string_view arguments, const ToolContext& ctx) const override;

  // Read-only, no per-call approval, kind fetch.
  ToolTraits traits() const override;

 private:
  WebFetchSettings settings_;
};

}  // namespace velmoran::tools
