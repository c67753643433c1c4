// The in-memory duplex stream between the application's ACP client and an
// engine's ACP server in the same process.
//
// Two one-way pipes, one per direction, each buffering at most
// `kDuplexCapacity` bytes: a writer that finds its pipe full waits until the
// other side has read, so a large message streams through instead of growing
// a buffer. Each end is a `LineTransport` (one compact JSON message per line),
// the same framing the engine speaks on standard input and output.
//
// Threading: each end is used by one connection (see transport.h).
#pragma once

#include <cstddef>
#include <memory>

#include "velmoran/base/result.h"
#include "velmoran/jsonrpc/transport.h"

namespace velmoran::app {

inline constexpr std::size_t kDuplexCapacity = 65536;

struct DuplexStream {
  std::unique_ptr<jsonrpc::Transport> agent_end;
  std::unique_ptr<jsonrpc::Transport> client_end;
};

// Two pipes (close-on-exec) with `kDuplexCapacity` bytes each, joined into
// the two ends. Errors: `Io` when a pipe or a reader cannot be made. Never
// blocks.
Result<DuplexStream> make_duplex_stream();

}  // namespace velmoran::app
