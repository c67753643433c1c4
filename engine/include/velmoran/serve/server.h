// `velmoran serve`: one engine offered over the network to remote clients
// (the desktop app's remote connections among them).
//
// One HTTP/1.1 listener answers:
// - GET "/ws" with a WebSocket upgrade: a socket whose "agent" channel
//   (frame.h) carries the Agent Client Protocol, served by the engine's own
//   ACP agent server, one agent connection per socket; every socket shares
//   the one engine and its live sessions. Frames on "fs" and binary messages
//   are ignored; a message over 64 MiB or a frame over 16 MiB closes the
//   socket.
// - GET under "/api/": the catalogues and stored sessions of rest.h.
// With an access token, both require the header Authorization "Bearer "
// and the token, else 401. Any other path is 404, any other method 405.
//
//   auto server = VELMORAN_TRY(serve::Server::start(engine, {.host = "127.0.0.1"}));
//   std::printf("%s\n", server->address().c_str());
//
// Exposure: the agent runs shell commands and edits files for whoever holds
// a socket, so a listener on an address other than loopback needs a token.
//
// Threading: `start` and the destructor run on the owner's thread; sockets
// are served by a small pool of threads of the server's own and each agent
// connection by a thread of its own, all joined by the destructor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmoran/base/result.h"
#include "velmoran/client/engine_client.h"

namespace velmoran::serve {

inline constexpr std::uint16_t kDefaultPort = 7878;
inline constexpr std::string_view kDefaultHost = "127.0.0.1";
inline constexpr std::string_view kWebSocketPath = "/ws";
inline constexpr std::string_view kRestPrefix = "/api/";

// The listen address as given, then the parser's text.
inline constexpr std::string_view kInvalidListenAddress = "invalid listen address '{}': {}";
// The listen address as given.
inline constexpr std::string_view kOpenListenNeedsToken =
    "refusing to listen on {} without an access token: whoever reaches it can run commands "
    "through the agent; give --token (or VELMORAN_SERVE_TOKEN) or listen on 127.0.0.1";
// The address and port, then the system's text.
inline constexpr std::string_view kCannotListen = "cannot listen on {}: {}";
// Error bodies ({"error": text}).
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kMethodNotAllowed = "method not allowed";

struct ServeOptions {
  // An IP address (v4 or v6) or "localhost".
  std::string host = std::string(kDefaultHost);
  // 0 lets the system choose a free port.
  std::uint16_t port = kDefaultPort;
  // Required of every request when set; never written anywhere.
  std::optional<std::string> token;
};

// Checks the listen address without binding. Errors: `Config`
// kInvalidListenAddress when `host` is not an IP address nor "localhost";
// `Config` kOpenListenNeedsToken when it is not a loopback address and no
// (non-empty) token is given.
Result<void> check_listen_options(const ServeOptions& options);

class Server {
 public:
  // Checks the options, binds and starts serving `engine`. Errors: those of
  // `check_listen_options`; `Io` kCannotListen when the address cannot be
  // bound. Does not block beyond the bind.
  static Result<std::unique_ptr<Server>> start(std::shared_ptr<client::EngineClient> engine,
                                               ServeOptions options);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Closes the listener and every socket, cancels the agent connections
  // (and their running turns) and joins every thread. Blocks until then.
  ~Server();

  // The address actually bound, "127.0.0.1:45873" or "[::1]:45873".
  const std::string& address() const;

  struct State;

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velmoran::serve
