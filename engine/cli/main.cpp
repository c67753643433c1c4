// The velmoran executable: the engine as an ACP agent over standard input and
// output. Standard output carries protocol messages only; every diagnostic
// goes to standard error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmoran/acp/agent_server.h"
#include "velmoran/acp/engine_adapter.h"
#include "velmoran/base/termination.h"
#include "velmoran/client/engine_client.h"
#include "velmoran/config/init_settings.h"
#include "velmoran/config/settings_file.h"
#include "velmoran/jsonrpc/byte_stream.h"
#include "velmoran/jsonrpc/transport.h"
#include "velmoran/serve/server.h"

namespace {

constexpr const char* kUsage =
    "Usage: velmoran [OPTIONS]        serve the Agent Client Protocol on stdin/stdout\n"
    "       velmoran init             write a settings file template\n"
    "       velmoran serve [OPTIONS]  serve the engine over a WebSocket (/ws) and REST (/api/)\n"
    "\n"
    "Options:\n"
    "  --config PATH            settings file (default: ~/.velmoran/config.toml)\n"
    "  --provider NAME          quick start: the one provider's name\n"
    "  --api-key KEY            quick start: its API key\n"
    "  --api-base URL           quick start: its base URL\n"
    "  --model MODEL            the model to use\n"
    "  --work-dir PATH          the folder the tools work in\n"
    "  --data-dir PATH          the engine's data folder\n"
    "  --allow-shell            offer the execute_command tool\n"
    "  --max-iterations N       the agent loop's iteration limit\n"
    "  --version, --help\n"
    "\n"
    "Serve options:\n"
    "  --host ADDR              address to listen on (default: 127.0.0.1); any other\n"
    "                           than loopback needs a token\n"
    "  --port N                 port to listen on (default: 7878; 0: any free port)\n"
    "  --token TOKEN            require \"Authorization: Bearer TOKEN\" (default: the\n"
    "                           environment variable VELMORAN_SERVE_TOKEN)\n";

constexpr const char* kServeTokenVariable = "VELMORAN_SERVE_TOKEN";

// Prints with a length-bounded `%.*s` because a `string_view` need not end in a null character;
// every message gets the "velmoran: " prefix on standard error.
void print_error(std::string_view text) {
  std::fprintf(stderr, "velmoran: %.*s\n", static_cast<int>(text.size()), text.data());
}

// Writes the settings template, with the known providers' tables, to the
// per-user settings file unless one exists.
int run_init() {
  // Finding the per-user path can fail, and that failure is reported with exit code 1 before
  // anything is touched.
  auto path = velmoran::config::config_path();
  if (!path.has_value()) {
    print_error(path.error().to_string());
    return 1;
  }
  std::error_code error;
  // An existing file is success (exit 0), so running init twice never overwrites settings the user
  // may have edited.
  if (std::filesystem::exists(*path, error)) {
    std::fprintf(stderr, "Settings file already exists at %s; left unchanged.\n", path->c_str());
    return 0;
  }
  // The settings may later hold API keys: private folder, private file.
  std::filesystem::create_directories(path->parent_path(), error);
  if (error) {
    print_error("cannot create " + path->parent_path().string() + ": " + error.message());
    return 1;
  }
  ::chmod(path->parent_path().c_str(), 0700);
  // O_EXCL makes the open fail if a file appeared after the `exists` check, so an existing file is
  // still never truncated; 0600 is further narrowed by the umask.
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    print_error("cannot create " + path->string() + ": " + std::strerror(errno));
    return 1;
  }
  const std::string contents = velmoran::config::init_settings_text();
  std::string_view text = contents;
  // `write` may write fewer bytes than asked: each pass drops the written prefix and retries the
  // rest, and a call interrupted by a signal (EINTR) is simply repeated.
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      print_error("cannot write " + path->string() + ": " + std::strerror(errno));
      ::close(fd);
      return 1;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  ::close(fd);
  std::fprintf(stderr, "Created settings file at %s\n", path->c_str());
  return 0;
}

// Serves `engine` until a termination signal ends the process (the signal
// thread kills the started process groups first).
int run_serve(std::shared_ptr<velmoran::client::EngineClient> engine,
              velmoran::serve::ServeOptions options) {
  auto server = velmoran::serve::Server::start(std::move(engine), std::move(options));
  if (!server.has_value()) {
    print_error(server.error().to_string());
    return 1;
  }
  // Serve mode speaks no protocol on standard output, so the address goes there; the flush lets a
  // parent reading a pipe see it at once, which matters with `--port 0` where only this line tells
  // the chosen port.
  std::printf("Listening on http://%s\n", server.value()->address().c_str());
  std::fflush(stdout);
  // `pause` returns after each handled signal, so the loop keeps the main thread parked; the
  // process ends only through the termination signals.
  for (;;)
    ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before the builder or any server can start a thread, so the termination signals are
  // blocked in every thread created later.
  velmoran::end_started_processes_on_termination_signals();
  velmoran::client::EngineClientBuilder builder;
  // "serve" counts only as the first argument; the option loop then starts after it, at index 2.
  const bool serve = argc > 1 && std::string_view(argv[1]) == "serve";
  velmoran::serve::ServeOptions serve_options;
  if (const char* token = std::getenv(kServeTokenVariable); token != nullptr && *token != '\0') {
    serve_options.token = token;
  }
  for (int arg_idx = serve ? 2 : 1; arg_idx < argc; ++arg_idx) {
    const std::string_view arg = argv[arg_idx];
    if (arg == "--version") {
      std::printf("velmoran %s\n", VELMORAN_VERSION);
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // "init" is a subcommand only when it is the sole argument; elsewhere it falls through and is
    // reported as an unknown argument.
    if (arg == "init" && arg_idx == 1 && argc == 2) return run_init();
    if (arg == "--allow-shell") {
      builder.allow_shell(true);
      continue;
    }
    // `--host`, `--port` and `--token` are accepted only after "serve"; without it they are
    // unknown arguments, exit code 2.
    const bool serve_option = serve && (arg == "--host" || arg == "--port" || arg == "--token");
    const bool takes_value = arg == "--config" || arg == "--provider" || arg == "--api-key" ||
                             arg == "--api-base" || arg == "--model" || arg == "--work-dir" ||
                             arg == "--data-dir" || arg == "--max-iterations" || serve_option;
    if (!takes_value) {
      std::fprintf(stderr, "velmoran: unknown argument '%s'\n\n%s", argv[arg_idx], kUsage);
      // Exit code 2 marks a command-line mistake; failures after parsing use 1.
      return 2;
    }
    if (arg_idx + 1 >= argc) {
      std::fprintf(stderr, "velmoran: %s needs a value\n\n%s", argv[arg_idx], kUsage);
      return 2;
    }
    // Advancing the index here consumes the value, so the loop's own increment moves past it to
    // the next option.
    const std::string value = argv[++arg_idx];
    if (arg == "--config") builder.config_path(value);
    if (arg == "--provider") builder.provider(value);
    if (arg == "--api-key") builder.api_key(value);
    if (arg == "--api-base") builder.api_base(value);
    if (arg == "--model") builder.model(value);
    if (arg == "--work-dir") builder.work_dir(value);
    if (arg == "--data-dir") builder.data_dir(value);
    if (arg == "--host") serve_options.host = value;
    if (arg == "--token") serve_options.token = value;
    if (arg == "--port") {
      std::uint16_t port = 0;
      // Parsing straight into a 16-bit integer rejects "70000" as out of range; the end check
      // rejects trailing text such as "80x", and a sign or leading space fails to parse at all.
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (error != std::errc() || end != value.data() + value.size()) {
        std::fprintf(stderr, "velmoran: --port needs a port number, not '%s'\n", value.c_str());
        return 2;
      }
      serve_options.port = port;
    }
    if (arg == "--max-iterations") {
      std::uint64_t limit = 0;
      // The same full-string check as for the port, into a 64-bit limit: "10" is accepted, "1e3"
      // stops after "1" and is refused.
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), limit);
      if (error != std::errc() || end != value.data() + value.size()) {
        std::fprintf(stderr, "velmoran: --max-iterations needs a whole number, not '%s'\n",
                     value.c_str());
        return 2;
      }
      builder.max_iterations(limit);
    }
  }

  // Refused before the engine starts anything (MCP servers) that would then
  // have to be ended again.
  if (serve) {
    if (auto checked = velmoran::serve::check_listen_options(serve_options); !checked.has_value()) {
      print_error(checked.error().to_string());
      return 2;
    }
  }
  // Building reads the settings and starts the engine's pieces, so it comes after all arguments
  // and, in serve mode, after the listen check.
  auto engine = builder.build();
  if (!engine.has_value()) {
    print_error(engine.error().to_string());
    return 1;
  }
  if (serve) return run_serve(std::move(engine).value(), std::move(serve_options));
  // Duplicates of standard input and output are handed over, so the reader and writer each hold
  // descriptors of their own.
  auto input = velmoran::jsonrpc::FdReader::create(::dup(STDIN_FILENO));
  if (!input.has_value()) {
    print_error(input.error().to_string());
    return 1;
  }
  auto transport = std::make_unique<velmoran::jsonrpc::LineTransport>(
      std::move(input).value(),
      std::make_unique<velmoran::jsonrpc::FdWriter>(::dup(STDOUT_FILENO)));
  auto served =
      velmoran::acp::serve_acp_agent(velmoran::acp::agent_engine_of(std::move(engine).value()),
                                     std::move(transport), velmoran::CancellationToken());
  // Runs whether serving succeeded or failed, so the started process groups are ended before the
  // error is printed and the process exits.
  velmoran::kill_started_process_groups();
  if (!served.has_value()) {
    print_error(served.error().to_string());
    return 1;
  }
  return 0;
}
