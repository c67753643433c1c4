// The client side of the remote agent's WebSocket: dials a ws:// or wss://
// URL and carries JSON-RPC messages over the socket's "agent" channel
// (frame.h) as a `jsonrpc::Transport`.
//
//   auto transport = serve::dial_websocket("wss://host:8443/ws", token, cancel);
//   if (!transport) return fail(transport.error().description);
//   auto connection = jsonrpc::Connection::start(std::move(transport).value(), dispatcher);
//
// The handshake sends, in this order, Host (the URL's host, with ":port" only
// when the URL names a port; never user information), Connection "Upgrade",
// Upgrade "websocket", Sec-WebSocket-Version "13", Sec-WebSocket-Key and,
// with a token, Authorization "Bearer <token>"; nothing else. wss checks the
// server's certificate against the system's trusted certificates and its
// host name, and names the host (SNI). No subprotocol, no compression, no
// time limit: the dial waits as long as the system and the server take.
//
// Once open, two workers move the messages:
// - the reader reads every message (messages up to `kMaxMessageBytes`, frames
//   up to `kMaxFrameBytes`), hands the value of each "agent" frame on as
//   compact JSON and drops "fs" frames, binary messages and text that is not
//   a frame; pings are answered with pongs. A close message, a read error
//   (an oversized message or frame, text that is not UTF-8) or the end of
//   the stream ends it, and `receive` then yields the end of the stream once
//   the messages before have been taken.
// - the writer sends each message as one "agent" frame, flushed by itself;
//   a text that is not one JSON value is dropped. The first failed send ends
//   it, and later sends fail.
// Neither reports anything: the transport ends quietly. There is no
// keep-alive and no reconnect.
//
// No error text and no log line holds the token.
//
// Threading: as `jsonrpc::Transport`. `close()` lets the writer send what is
// still queued; destroying the transport closes the socket and joins both
// workers, and returns promptly even when the peer has gone silent. The
// dial blocks its caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmoran/base/cancellation.h"
#include "velmoran/base/result.h"
#include "velmoran/jsonrpc/transport.h"

namespace velmoran::serve {

// Why a token cannot be sent: a byte below 0x20 other than tab, or 0x7F.
inline constexpr std::string_view kInvalidHeaderValue = "failed to parse header value";
// A dial that `token` cancelled.
inline constexpr std::string_view kDialCancelled = "cancelled";

// A dial's failure; `description` is the client's own text.
struct DialFailure {
  enum class Stage : std::uint8_t {
    Url,      // the URL is not a ws:// or wss:// URL with a host
    Token,    // the token is not a valid header value; nothing was sent
    Connect,  // resolving, connecting, TLS or the handshake failed
  };
  Stage stage = Stage::Connect;
  std::string description;
};

// What the handshake is made of, read from the URL.
struct WebSocketEndpoint {
  bool secure = false;
  // For resolving and TLS: without brackets around an IPv6 address.
  std::string host;
  // The URL's port, else 80 (ws) or 443 (wss).
  std::uint16_t port = 0;
  // The Host header: the host (IPv6 in brackets), ":" and the port when the
  // URL names one.
  std::string host_header;
  // The path and query.
  std::string target;
};

// Reads a ws:// or wss:// URL. Errors: the parser's description.
Result<WebSocketEndpoint, std::string> parse_websocket_url(std::string_view url);

// Whether `value` may be sent as a header value (see kInvalidHeaderValue).
bool is_valid_header_value(std::string_view value);

// Opens the WebSocket at `url`, sending "Authorization: Bearer <token>" when
// `auth_token` is given, and starts the reader and the writer. Blocks until
// the handshake is done or `cancel` is cancelled (a Connect failure
// kDialCancelled). Errors: `DialFailure` of the stage that failed; a failed
// dial leaves nothing running.
Result<std::unique_ptr<jsonrpc::Transport>, DialFailure> dial_websocket(
    std::string_view url, const std::optional<std::string>& auth_token,
    const CancellationToken& cancel);

}  // namespace velmoran::serve
