#include "velmoran/app/connection/duplex.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "velmoran/jsonrpc/byte_stream.h"

namespace velmoran::app {

namespace {

struct Pipe {
  int read_fd = -1;
  int write_fd = -1;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return EngineError(IoError::from_errno(errno));
  }
  // Linux pipes hold 64 KiB by default; asking keeps the figure ours. A
  // refusal (a lowered system limit) leaves the default, which still works.
  static_cast<void>(::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kDuplexCapacity)));
  return Pipe{fds[0], fds[1]};
}

// One end: reads what the other end's pipe carries, writes into its own.
Result<std::unique_ptr<jsonrpc::Transport>> end_of(int read_fd, int write_fd) {
  auto writer = std::make_unique<jsonrpc::FdWriter>(write_fd);
  auto reader = VELMORAN_TRY(jsonrpc::FdReader::create(read_fd));
  return std::unique_ptr<jsonrpc::Transport>(
      std::make_unique<jsonrpc::LineTransport>(std::move(reader), std::move(writer)));
}

}  // namespace

Result<DuplexStream> make_duplex_stream() {
  const Pipe to_agent = VELMORAN_TRY(make_pipe());
  auto to_client = make_pipe();
  if (!to_client.has_value()) {
    ::close(to_agent.read_fd);
    ::close(to_agent.write_fd);
    return std::move(to_client).error();
  }
  auto agent_end = end_of(to_agent.read_fd, to_client->write_fd);
  if (!agent_end.has_value()) {
    ::close(to_client->read_fd);
    ::close(to_agent.write_fd);
    return std::move(agent_end).error();
  }
  auto client_end = end_of(to_client->read_fd, to_agent.write_fd);
  if (!client_end.has_value()) return std::move(client_end).error();
  return DuplexStream{std::move(agent_end).value(), std::move(client_end).value()};
}

}  // namespace velmoran::app
