// The official ACP SDK as an agent peer: tests/acp/scripted_agent.mjs run by
// node, spoken to over two pipes through a line transport of our own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "velmoran/jsonrpc/byte_stream.h"
#include "velmoran/jsonrpc/transport.h"

// posix_spawn takes the environment explicitly; passing environ gives node the test process's own
// variables.
extern char** environ;

namespace velmoran::app::testing {

class SdkAgent {
 public:
  // Throws if the pipes cannot be made or node cannot be started. The agent reads the client's
  // lines on its stdin and writes its own on stdout.
  SdkAgent() {
    int to_agent[2];
    int from_agent[2];
    // O_CLOEXEC closes every pipe end in node at exec. Only the copies made onto fd 0 and 1
    // survive there, so node holds no stray write end that would keep either pipe from reaching
    // end of file.
    if (::pipe2(to_agent, O_CLOEXEC) != 0 || ::pipe2(from_agent, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_agent[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_agent[1], 1);
    const char* argv[] = {VELMORAN_NODE, VELMORAN_SCRIPTED_AGENT, nullptr};
    // posix_spawn returns an error number rather than setting errno, so only zero counts as
    // success.
    const int failed = posix_spawn(&pid_, VELMORAN_NODE, &actions, nullptr,
                                   const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_agent[0]);
    ::close(from_agent[1]);
    if (failed != 0) throw std::runtime_error("posix_spawn node");
    auto reader = jsonrpc::FdReader::create(from_agent[0]).value();
    transport_ = std::make_unique<jsonrpc::LineTransport>(
        std::move(reader), std::make_unique<jsonrpc::FdWriter>(to_agent[1]));
  }
  SdkAgent(const SdkAgent&) = delete;
  SdkAgent& operator=(const SdkAgent&) = delete;
  // SIGKILL ends the agent at once, and waitpid then reaps it so no zombie outlives the test.
  ~SdkAgent() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // The client's end; taken once.
  std::unique_ptr<jsonrpc::Transport> take_transport() { return std::move(transport_); }

 private:
  pid_t pid_ = 0;
  std::unique_ptr<jsonrpc::Transport> transport_;
};

}  // namespace velmoran::app::testing
