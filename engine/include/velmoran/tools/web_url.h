// URLs as the WHATWG URL Standard parses them, for web_fetch.
//
// Browsers and the URL libraries of other languages agree on this parser, so
// the host web_fetch checks is the host any client would connect to: hosts
// are lower-cased and converted to their ASCII form (IDNA, UTS #46
// non-transitional), IPv4 addresses are recognised in every notation the
// standard allows (one number "2130706433", hexadecimal "0x7f.1", octal
// "0177.0.0.1") and written in dotted form, IPv6 addresses are written in
// their shortest form, a port equal to the scheme's default is dropped, and
// paths have their dot segments resolved and unsafe bytes percent-encoded.
//
//   auto url = parse_web_url("HTTP://0x7F.1:80/a/../b?q#f");
//   url->scheme            // "http"
//   url->host_text()       // "127.0.0.1"
//   url->serialize(false)  // "http://127.0.0.1/b?q"
//
// Only absolute URLs are parsed (there is no base URL). Non-special schemes
// (data:, mailto:, foo://) are parsed far enough to name their scheme.
//
// Threading: pure functions and plain values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmoran/base/result.h"

namespace velmoran::tools {

// Why a text is not a URL; `url_error_text` gives the message.
enum class UrlError : std::uint8_t {
  RelativeUrlWithoutBase,          // "relative URL without a base": no scheme
  EmptyHost,                       // "empty host"
  InvalidPort,                     // "invalid port number": not digits, or above 65535
  InvalidIpv4Address,              // "invalid IPv4 address": a host ending in a bad number
  InvalidIpv6Address,              // "invalid IPv6 address"
  InvalidInternationalDomainName,  // "invalid international domain name": IDNA refused it
  InvalidDomainCharacter,          // "invalid domain character"
};

std::string_view url_error_text(UrlError error);

struct UrlHost {
  enum class Kind : std::uint8_t {
    Domain,  // `name`: ASCII, lower-case
    Ipv4,    // `ipv4`
    Ipv6,    // `ipv6`
    Opaque,  // `name`: the host of a non-special URL, percent-encoded
    Empty,   // the empty host of a file or non-special URL
  };
  Kind kind = Kind::Empty;
  std::string name;
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};

  // "example.com", "127.0.0.1", "[::1]", "" for the empty host.
  std::string to_string() const;
};

struct WebUrl {
  // Lower-case, without the ":".
  std::string scheme;
  std::string username;
  std::string password;
  // Absent for URLs without an authority, such as data: URLs.
  std::optional<UrlHost> host;
  // Present only when written and not the scheme's default port.
  std::optional<std::uint16_t> port;
  // The serialized path: "/" and segments for special schemes, else as given.
  std::string path;
  // Without the "?" and "#".
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // http, https, ws, wss, ftp and file.
  bool is_special() const;
  // `port`, else the scheme's default (80 for http and ws, 443 for https and
  // wss, 21 for ftp).
  std::optional<std::uint16_t> port_or_default() const;
  // The serialized host; empty when there is none.
  std::string host_text() const;
  // The URL as text, with or without its fragment (a request never sends it).
  std::string serialize(bool with_fragment = true) const;
};

// Parses `input` as an absolute URL. Leading and trailing C0 controls and
// spaces are ignored, as are tabs and line breaks anywhere.
Result<WebUrl, UrlError> parse_web_url(std::string_view input);

}  // namespace velmoran::tools
