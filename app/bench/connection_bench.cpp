// Benchmark: one prompt turn streaming text deltas from a loopback provider
// through the engine to the turn callback over the in-memory duplex stream,
// beside the same turn of the `velmoran` executable streaming to the ACP
// SDK's client over standard input and output, in the same run. Prints text
// bytes per second and the time to the first chunk of both paths; the goal
// is an in-process path no slower than the stdio path.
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
#include "support/temp_dir.h"
#include "velmoran/app/connection/embedded_connection.h"
#include "velmoran/app/connection/embedded_start.h"

namespace velmoran::app {
namespace {

using Clock = std::chrono::steady_clock;

struct TurnFigures {
  double turn_ms = 0;
  double first_chunk_ms = 0;
  std::size_t text_bytes = 0;
};

std::string delta_stream(int deltas, std::string& expected) {
  using velmoran::testing::sse_chunk;
  std::string stream = sse_chunk({{"role", "assistant"}, {"content", ""}}, nullptr);
  for (int delta_idx = 0; delta_idx < deltas; ++delta_idx) {
    const std::string piece = "d" + std::to_string(delta_idx % 10);
    expected += piece;
    stream += sse_chunk({{"content", piece}}, nullptr);
  }
  return stream + sse_chunk(json::Json::object(), "stop") + "data: [DONE]\n\n";
}

class NullSink final : public EventSink {
 public:
  void emit(std::string_view, const json::Json&) override {}
};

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
  EmbeddedConnection connection(std::move(params), true, std::move(engine).value());
  auto session = connection.new_session(std::nullopt, {}, CancellationToken());
  if (!session.has_value()) return 1;

  std::string expected;
  server.push(
      velmoran::testing::ScriptedResponse::event_stream(delta_stream(deltas, expected), 16384));
  std::string received;
  Clock::time_point start;
  Clock::time_point first{};
  auto callback =
      std::make_shared<const std::function<void(SessionTurnEvent)>>([&](SessionTurnEvent event) {
        if (auto* chunk = std::get_if<SessionTurnEvent::Chunk>(&event.value)) {
          if (first == Clock::time_point{}) first = Clock::now();
          received += chunk->text;
        }
      });
  start = Clock::now();
  auto turn = connection.prompt(session->id, "go", {}, callback, CancellationToken());
  const Clock::time_point end = Clock::now();
  if (!turn.has_value() || received != expected) {
    std::cerr << "in-process turn failed or lost text\n";
    return 1;
  }
  figures.turn_ms = std::chrono::duration<double, std::milli>(end - start).count();
  figures.first_chunk_ms = std::chrono::duration<double, std::milli>(first - start).count();
  figures.text_bytes = received.size();
  return 0;
}

int run_stdio(int deltas, TurnFigures& figures) {
  const std::string command = std::string(VELMORAN_NODE) + " " + VELMORAN_BENCH_CLIENT + " " +
                              VELMORAN_AGENT_BINARY + " " + std::to_string(deltas);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return 1;
  std::string output;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr)
    output += buffer.data();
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
  std::printf("%-44s %9.1f ms turn, %9.0f text bytes/s, first chunk after %7.2f ms\n", name,
              figures.turn_ms, figures.text_bytes / (figures.turn_ms / 1000.0),
              figures.first_chunk_ms);
}

}  // namespace
}  // namespace velmoran::app

int main(int argc, char** argv) {
  using namespace velmoran::app;
  const int deltas = argc > 1 ? std::atoi(argv[1]) : 100000;
  TurnFigures in_process;
  TurnFigures stdio;
  if (run_in_process(deltas, in_process) != 0) return 1;
  if (run_stdio(deltas, stdio) != 0) return 1;
  std::printf("deltas: %d, text bytes: %zu\n", deltas, in_process.text_bytes);
  print("in process: engine -> duplex -> turn callback", in_process);
  print("stdio: velmoran -> pipes -> SDK client", stdio);
  const double ratio = in_process.turn_ms / stdio.turn_ms;
  std::printf("in-process turn time / stdio turn time: %.2f (goal: at most 1.00)\n", ratio);
  return 0;
}
