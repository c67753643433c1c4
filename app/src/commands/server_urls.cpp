// A server's stored URL turned into its two endpoints. libcurl's URL parser
// reads the address; the scheme is found first, by the URL standard's own
// rule, so that "host:port" typed without a scheme is reported as the
// unsupported scheme "host" rather than as a parse failure.
#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

#include "velmoran/app/commands/servers.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/base/utf8.h"

namespace velmoran::app {

namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

constexpr std::string_view kRelativeUrl = "relative URL without a base";

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The scheme before the first ":", lower-cased, when the text starts with
// one: a letter, then letters, digits, "+", "-" or ".".
std::optional<std::string> leading_scheme(std::string_view text) {
  if (text.empty() || !is_ascii_alpha(text.front())) return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return to_lower_ascii(text.substr(0, i));
    const bool allowed =
        is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!allowed) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlTextDeleter> owned(raw);
  return std::string(raw);
}

bool is_secure(std::string_view scheme) {
  return scheme == "https" || scheme == "wss";
}

struct ParsedServerUrl {
  bool secure = false;
  std::string authority;  // user information, host and a port that is not the default
  std::string query;      // with its "?", or empty
};

std::string authority_of(CURLU* url, bool secure) {
  std::string authority;
  if (const auto user = url_part(url, CURLUPART_USER)) {
    authority += *user;
    if (const auto password = url_part(url, CURLUPART_PASSWORD)) authority += ":" + *password;
    authority += "@";
  }
  authority += to_lower_ascii(url_part(url, CURLUPART_HOST).value_or(""));
  const auto port = url_part(url, CURLUPART_PORT);
  // The default port of either scheme of a pair is the same, so it stays
  // implicit in both endpoints.
  if (port && *port != (secure ? "443" : "80")) authority += ":" + *port;
  return authority;
}

AppResult<ParsedServerUrl> parse_server_url(std::string_view stored, std::string_view base) {
  const auto scheme = leading_scheme(base);
  if (!scheme) {
    return AppError::other(fill_placeholders(kInvalidServerUrl, {stored, kRelativeUrl}));
  }
  if (*scheme != "http" && *scheme != "https" && *scheme != "ws" && *scheme != "wss") {
    return AppError::other(fill_placeholders(kUnsupportedUrlScheme, {*scheme}));
  }
  CurlUrl url(curl_url());
  const std::string text(base);
  const CURLUcode code =
      curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) {
    return AppError::other(fill_placeholders(kInvalidServerUrl, {stored, curl_url_strerror(code)}));
  }
  ParsedServerUrl parsed;
  parsed.secure = is_secure(*scheme);
  parsed.authority = authority_of(url.get(), parsed.secure);
  if (const auto query = url_part(url.get(), CURLUPART_QUERY)) parsed.query = "?" + *query;
  return parsed;
}

}  // namespace

AppResult<RemoteEndpoints> remote_endpoints(std::string_view url) {
  std::string_view base = trim_white_space(url);
  while (!base.empty() && base.back() == '/')
    base.remove_suffix(1);
  const ParsedServerUrl parsed = VELMORAN_TRY(parse_server_url(url, base));
  const std::string_view ws_scheme = parsed.secure ? "wss://" : "ws://";
  const std::string_view rest_scheme = parsed.secure ? "https://" : "http://";
  RemoteEndpoints endpoints;
  endpoints.websocket_url = std::string(ws_scheme) + parsed.authority + "/ws" + parsed.query;
  endpoints.rest_base_url = std::string(rest_scheme) + parsed.authority + "/" + parsed.query;
  return endpoints;
}

std::string remote_connection_id(std::string_view server_id) {
  return std::string(kRemoteConnectionPrefix) + std::string(server_id);
}

}  // namespace velmoran::app
