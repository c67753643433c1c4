// A running `velmoran serve` child for tests: started on 127.0.0.1 with a
// settings file written into a temporary folder, its port read from the
// address it prints. Killed when the test is done with it.
//
//   auto serve = testing::start_serve(VELMORAN_EXECUTABLE, root, settings_text, {});
//   ASSERT_TRUE(serve.has_value()) << serve.error();
//   dial("ws://127.0.0.1:" + std::to_string(serve->port) + "/ws");
//
// Threading: one test thread.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "velmoran/base/process.h"
#include "velmoran/base/result.h"

namespace velmoran::testing {

// What the server prints first, before its address.
inline constexpr std::string_view kServeListening = "Listening on http://";
inline constexpr auto kServePatience = std::chrono::seconds(60);

// A running `velmoran serve`; the child handle kills it when dropped.
struct ServeProcess {
  ChildProcess child;
  std::uint16_t port = 0;
};

// Reads the child's standard output up to its first line feed.
inline std::optional<std::string> serve_first_line(int fd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kServePatience;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 1000) <= 0) continue;
    char byte = 0;
    if (::read(fd, &byte, 1) != 1) return std::nullopt;
    if (byte == '\n') return line;
    line += byte;
  }
  return std::nullopt;
}

// Writes `settings_text` to "config.toml" in `root` and starts `executable`
// serve on 127.0.0.1:`port` (0: a free one), working in `root` with its data
// in "data". Errors: why it could not start, or what it printed instead of
// its address (it is killed then).
inline Result<ServeProcess, std::string> start_serve(
    const std::string& executable, const TempDir& root, const std::string& settings_text,
    std::vector<std::string> extra_args, std::vector<std::pair<std::string, std::string>> env = {},
    std::uint16_t port = 0) {
  std::ofstream(root / "config.toml") << settings_text;
  SpawnOptions options;
  options.program = executable;
  options.args = {"serve",
                  "--port",
                  std::to_string(port),
                  "--config",
                  root.file("config.toml"),
                  "--work-dir",
                  root.path().string(),
                  "--data-dir",
                  root.file("data")};
  options.args.insert(options.args.end(), extra_args.begin(), extra_args.end());
  options.env = {{"HOME", root.path().string()}};
  options.env.insert(options.env.end(), env.begin(), env.end());
  options.stdout_mode = StdioMode::Pipe;
  auto child = spawn_process(std::move(options));
  if (!child.has_value()) return child.error().to_string();
  const auto line = serve_first_line(child->stdout_fd());
  const std::string expected = std::string(kServeListening) + "127.0.0.1:";
  if (!line || !line->starts_with(expected)) {
    child->kill();
    return "no address printed: " + line.value_or("(nothing)");
  }
  const std::string address = line->substr(kServeListening.size());
  const auto bound = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  return ServeProcess{std::move(child).value(), bound};
}

}  // namespace velmoran::testing
