// Benchmark: one prompt turn streaming text deltas from a loopback provider
// through the engine to the turn callback over the in-memory duplex stream,
// beside the same turn of the `velmoran` executable streaming to the ACP
// SDK's client over standard input and output, and beside the same turn of
// `velmoran serve` reached by the remote connection over a loopback
// WebSocket, in the same run. Prints text bytes per second and the time to
// the first chunk of each path; the goal is an in-process path no slower than
// the stdio path.
// Usage: connection_bench [DELTAS]
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "support/loopback_server.h"
#include "support/openai_sse.h"
#include "support/serve_process.h"
#include "support/temp_dir.h"
#include "velmoran/app/connection/embedded_connection.h"
#include "velmoran/app/connection/embedded_start.h"
#include "velmoran/app/connection/remote_connection.h"

namespace velmoran::app {
namespace {

using Clock = std::chrono::steady_clock;

// The figures of one turn: turn_ms runs from the prompt call until it returns, first_chunk_ms from
// the same start until the first text chunk, and text_bytes is the chunk text received; `print`
// derives bytes per second from the first and last.
struct TurnFigures {
  double turn_ms = 0;
  double first_chunk_ms = 0;
  std::size_t text_bytes = 0;
};

// Builds the provider's SSE body: an opening assistant chunk with empty content, one chunk per
// delta, a stop chunk and the [DONE] marker. Each delta's text is also appended to `expected` for
// the caller's check.
std::string delta_stream(int deltas, std::string& expected) {
  using velmoran::testing::sse_chunk;
  std::string stream = sse_chunk({{"role", "assistant"}, {"content", ""}}, nullptr);
  for (int delta_idx = 0; delta_idx < deltas; ++delta_idx) {
    // Every piece is two bytes, "d" plus the last digit of its index, so 12 deltas give
    // "d0d1…d9d0d1" (24 bytes) and the text is always 2 × deltas bytes.
    const std::string piece = "d" + std::to_string(delta_idx % 10);
    expected += piece;
    stream += sse_chunk({{"content", piece}}, nullptr);
  }
  return stream + sse_chunk(json::Json::object(), "stop") + "data: [DONE]\n\n";
}

// Discards every connection event; the benchmark reads only what reaches the turn callback.
class NullSink final : public EventSink {
 public:
  void emit(std::string_view, const json::Json&) override {}
};

// One turn of `session` on `connection`, the provider streaming `deltas`.
int measure_turn(AgentConnection& connection, const std::string& session_id,
                 velmoran::testing::LoopbackServer& server, int deltas, TurnFigures& figures,
                 const char* path) {
  // `expected` is filled while the stream is built, before the response is queued, so the
  // comparison after the turn checks that every delta arrived whole and in order.
  std::string expected;
  server.push(
      velmoran::testing::ScriptedResponse::event_stream(delta_stream(deltas, expected), 16384));
  std::string received;
  Clock::time_point start;
  // `first` stays at the zero time point until the first chunk arrives. The callback stamps it
  // only then, so later chunks leave it unchanged.
  Clock::time_point first{};
  auto callback =
      std::make_shared<const std::function<void(SessionTurnEvent)>>([&](SessionTurnEvent event) {
        if (auto* chunk = std::get_if<SessionTurnEvent::Chunk>(&event.value)) {
          if (first == Clock::time_point{}) first = Clock::now();
          received += chunk->text;
        }
      });
  // The clock starts only after the response is queued and the callback is built, so neither is
  // timed; `end` is read when `prompt` returns.
  start = Clock::now();
  auto turn = connection.prompt(session_id, "go", {}, callback, CancellationToken());
  const Clock::time_point end = Clock::now();
  // A turn counts only when it succeeded and the received text matches byte for byte; otherwise no
  // figures are written and the caller exits with 1.
  if (!turn.has_value() || received != expected) {
    std::cerr << path << " turn failed or lost text\n";
    return 1;
  }
  figures.turn_ms = std::chrono::duration<double, std::milli>(end - start).count();
  figures.first_chunk_ms = std::chrono::duration<double, std::milli>(first - start).count();
  figures.text_bytes = received.size();
  return 0;
}

// Writes a profile whose provider "local" points at the loopback server's /v1. It then starts the
// engine, opens a session and measures one turn. The temporary folder and the server live until
// this function returns.
int run_in_process(int deltas, TurnFigures& figures) {
  velmoran::testing::TempDir root;
  velmoran::testing::LoopbackServer server;
  const std::filesystem::path profile = root.path() / "profile";
  std::filesystem::create_directories(profile / "workspace");
  std::ofstream(profile / "config.toml")
      << "default_provider = \"local\"\n[providers.local]\napi_base = \"" << server.url("/v1")
      << "\"\ndefault_model = \"m1\"\nmodels = [\"m1\"]\n";
  EmbeddedStartParams params{std::make_shared<NullSink>(),
                             "local:bench",
                             profile / "config.toml",
                             profile / "workspace",
                             std::nullopt,
                             std::make_shared<PendingPermissionMap>(),
                             {}};
  auto engine = connect_embedded_engine(params, CancellationToken());
  if (!engine.has_value()) {
    std::cerr << "engine: " << engine.error().to_string() << '\n';
    return 1;
  }
  // `params` is moved in only after `connect_embedded_engine` has used it.
  EmbeddedConnection connection(std::move(params), true, std::move(engine).value());
  auto session = connection.new_session(std::nullopt, {}, CancellationToken());
  if (!session.has_value()) return 1;

  return measure_turn(connection, session->id, server, deltas, figures, "in-process");
}

// The same turn through `velmoran serve` on 127.0.0.1 and the remote
// connection's WebSocket.
int run_remote(int deltas, TurnFigures& figures) {
  velmoran::testing::TempDir root;
  velmoran::testing::LoopbackServer server;
  // Gets the same provider configuration as the in-process run, so both paths stream the same
  // deltas from the same kind of server.
  auto serve = velmoran::testing::start_serve(
      VELMORAN_AGENT_BINARY, root,
      "default_provider = \"local\"\n[providers.local]\napi_base = \"" + server.url("/v1") +
          "\"\ndefault_model = \"m1\"\nmodels = [\"m1\"]\n",
      {});
  if (!serve.has_value()) {
    std::cerr << "serve: " << serve.error() << '\n';
    return 1;
  }
  const std::string port = std::to_string(serve->port);
  RemoteConnectParams params{.connection_id = "remote:bench",
                             .name = "bench",
                             .websocket_url = "ws://127.0.0.1:" + port + "/ws",
                             .rest_base_url = "http://127.0.0.1:" + port + "/",
                             .token = std::nullopt,
                             .rest_limits = {},
                             .events = std::make_shared<NullSink>()};
  auto connection = connect_remote_connection(std::move(params), CancellationToken());
  if (!connection.has_value()) {
    std::cerr << "remote: " << connection.error().to_string() << '\n';
    return 1;
  }
  auto session = (*connection)->new_session(std::nullopt, {}, CancellationToken());
  if (!session.has_value()) return 1;
  return measure_turn(**connection, session->id, server, deltas, figures, "remote");
}

int run_stdio(int deltas, TurnFigures& figures) {
  // Runs the Node client through a shell. The client is given the agent binary and the delta
  // count, and it reports its own figures as JSON with turnMs, firstChunkMs and textBytes.
  const std::string command = std::string(VELMORAN_NODE) + " " + VELMORAN_BENCH_CLIENT + " " +
                              VELMORAN_AGENT_BINARY + " " + std::to_string(deltas);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return 1;
  std::string output;
  std::array<char, 4096> buffer{};
  // `fgets` returns at most 4095 characters per call, so a longer line arrives in pieces that are
  // joined here until end of file.
  while (std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr)
    output += buffer.data();
  // Parsed with exceptions off: output that isn't JSON gives a discarded value, which is echoed to
  // stderr instead of throwing.
  auto line = json::Json::parse(output, nullptr, false);
  if (line.is_discarded()) {
    std::cerr << "stdio client said: " << output << '\n';
    return 1;
  }
  figures.turn_ms = line["turnMs"].get<double>();
  figures.first_chunk_ms = line["firstChunkMs"].get<double>();
  figures.text_bytes = line["textBytes"].get<std::size_t>();
  return 0;
}

void print(const char* name, const TurnFigures& figures) {
  // Bytes per second is text_bytes / (turn_ms / 1000): 200000 bytes in 250 ms print as 800000
  // bytes/s.
  std::printf("%-44s %9.1f ms turn, %9.0f text bytes/s, first chunk after %7.2f ms\n", name,
              figures.turn_ms, figures.text_bytes / (figures.turn_ms / 1000.0),
              figures.first_chunk_ms);
}

}  // namespace
}  // namespace velmoran::app

int main(int argc, char** argv) {
  using namespace velmoran::app;
  // Default 100000 deltas, that is 200000 text bytes. A non-numeric argument reads as 0.
  const int deltas = argc > 1 ? std::atoi(argv[1]) : 100000;
  TurnFigures in_process;
  TurnFigures stdio;
  TurnFigures remote;
  // The paths run in turn, in-process, remote and then stdio. The first failure exits with 1 and
  // skips the rest and the report.
  if (run_in_process(deltas, in_process) != 0) return 1;
  if (run_remote(deltas, remote) != 0) return 1;
  if (run_stdio(deltas, stdio) != 0) return 1;
  std::printf("deltas: %d, text bytes: %zu\n", deltas, in_process.text_bytes);
  print("in process: engine -> duplex -> turn callback", in_process);
  print("stdio: velmoran -> pipes -> SDK client", stdio);
  print("remote: velmoran serve -> WebSocket -> callback", remote);
  // Below 1 means the in-process turn was faster: 180 ms against 200 ms gives 0.90.
  const double ratio = in_process.turn_ms / stdio.turn_ms;
  std::printf("in-process turn time / stdio turn time: %.2f (goal: at most 1.00)\n", ratio);
  std::printf("remote turn time / in-process turn time: %.2f (loopback WebSocket cost)\n",
              remote.turn_ms / in_process.turn_ms);
  return 0;
}
