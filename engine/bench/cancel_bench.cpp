// How fast a cancelled turn answers while its tool is busy: a session/prompt
// whose model (a loopback OpenAI-compatible stream) asks for a search over a
// 1 GiB tree, cancelled with session/cancel once the search runs. Everything
// goes through the ACP server in process, over a channel transport, with the
// engine the client builder makes (the real search tool, always allowed).
//
// Printed per run and summed up after the table:
// - cancel to answer: from sending session/cancel to the prompt's answer
//   (goal: under 100 ms);
// - search kept running: from the cancel until the blocking pool has no more
//   busy workers than before the prompt, that is until the abandoned search
//   stopped using a core.
// A run fails unless the answer is {"stopReason":"cancelled"} and the search
// was still running when the cancel went out; the uncancelled search over the
// same tree, timed first for scale, must find nothing.
//
// The tree is generated in a temporary folder (1024 files of 1 MiB) and
// removed at the end.
//
//   cmake -DVELMORAN_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && build/bin/cancel_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "support/loopback_server.h"
#include "support/openai_sse.h"
#include "velmoran/acp/agent_server.h"
#include "velmoran/acp/engine_adapter.h"
#include "velmoran/base/blocking_pool.h"
#include "velmoran/base/json.h"
#include "velmoran/client/engine_client.h"
#include "velmoran/jsonrpc/connection.h"
#include "velmoran/jsonrpc/transport.h"
#include "velmoran/tools/search_tool.h"

namespace velmoran::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json::Json;

constexpr int kDirectories = 32;
constexpr int kFilesPerDirectory = 32;
constexpr std::size_t kFileBytes = 1024 * 1024;
constexpr double kTreeGiB =
    static_cast<double>(kDirectories) * kFilesPerDirectory * kFileBytes / (1024.0 * 1024 * 1024);
// Case-insensitive with Unicode classes: no literal to skip ahead to, so
// every byte goes through the expression. It matches nothing in the tree.
constexpr const char* kPattern = "(?i)\\w+_never_\\w+\\s*=\\s*\\d+zq";
// How long the search runs before the cancel goes out.
constexpr std::chrono::milliseconds kRunBeforeCancel{200};
constexpr double kGoalMs = 100.0;
constexpr auto kRpcLimit = std::chrono::seconds(120);

class BenchFolder {
 public:
  BenchFolder() {
    std::string pattern = fs::temp_directory_path() / "velmoran-cancel-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = fs::canonical(pattern);
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;
  ~BenchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const char* const kLineShapes[] = {
    "    let value = compute_total(items, offset);",
    "fn handle_request(ctx: &Context, req: Request) -> Result<Response> {",
    "    // Keep the cache warm between calls; see the notes in docs/cache.md.",
    "    if (buffer.size() > limit) { return Status::kOverflow; }",
    "import { useState, useEffect } from 'react';",
    "    self.logger.info(\"processed %d records\", count)",
    "    for (std::size_t index = 0; index < rows.size(); ++index) {",
    "SELECT id, name FROM accounts WHERE created_at > ?1 ORDER BY id;",
};

// One file's bytes: source-like lines with numbers in them, `kFileBytes` long.
std::string file_bytes(int file_idx) {
  std::string bytes;
  bytes.reserve(kFileBytes + 128);
  for (int line_idx = 0; bytes.size() < kFileBytes; ++line_idx) {
    bytes += kLineShapes[(line_idx + file_idx) % std::size(kLineShapes)];
    bytes += " // ";
    bytes += std::to_string(file_idx * 100000 + line_idx);
    bytes += '\n';
  }
  bytes.resize(kFileBytes - 1);
  bytes += '\n';
  return bytes;
}

// Made once, on first use; removed when the program ends.
struct Tree {
  Tree() : work(folder.path() / "work"), data(folder.path() / "data") {
    fs::create_directories(data);
    for (int dir_idx = 0; dir_idx < kDirectories; ++dir_idx) {
      const fs::path dir = work / ("dir" + std::to_string(dir_idx));
      fs::create_directories(dir);
      for (int file_idx = 0; file_idx < kFilesPerDirectory; ++file_idx) {
        const std::string bytes = file_bytes(dir_idx * kFilesPerDirectory + file_idx);
        std::ofstream out(dir / ("file" + std::to_string(file_idx) + ".txt"), std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      }
    }
  }

  BenchFolder folder;
  fs::path work;  // the searched tree and the engine's work folder
  fs::path data;  // the engine's data folder
};

const Tree& tree() {
  static const Tree built;
  return built;
}

// Workers of the shared blocking pool that are running a job.
std::size_t busy_workers() {
  const BlockingPool& pool = default_blocking_pool();
  const std::size_t threads = pool.thread_count();
  const std::size_t idle = pool.idle_count();
  return threads > idle ? threads - idle : 0;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// An ACP client connected in process to an agent server over the engine.
class AcpSession {
 public:
  // Builds the engine around the loopback `model` and connects. Errors: the
  // engine build's, or Io when a connection cannot start.
  static Result<std::unique_ptr<AcpSession>> connect(const testing::LoopbackServer& model) {
    // Keyless: credentials are never sent over plain http.
    auto engine = VELMORAN_TRY(client::EngineClientBuilder()
                                   .provider("openai")
                                   .api_base(model.url("/v1"))
                                   .model("m1")
                                   .work_dir(tree().work)
                                   .data_dir(tree().data)
                                   .always_allowed_tools({std::string(tools::kSearchToolName)})
                                   .build());
    auto session = std::unique_ptr<AcpSession>(new AcpSession);
    auto [agent_end, client_end] = jsonrpc::make_channel_transport_pair();
    session->agent_ = VELMORAN_TRY(jsonrpc::Connection::start(
        std::move(agent_end),
        acp::make_agent_dispatcher(acp::agent_engine_of(std::move(engine)),
                                   std::make_shared<acp::ClientCapabilities>())));
    jsonrpc::Dispatcher dispatcher;
    dispatcher.on_notification("session/update", [raw = session.get()](jsonrpc::ConnectionHandle,
                                                                       jsonrpc::Notification note) {
      if (note.params && (*note.params)["update"].value("sessionUpdate", "") == "tool_call") {
        raw->note_tool_call();
      }
    });
    session->client_ =
        VELMORAN_TRY(jsonrpc::Connection::start(std::move(client_end), std::move(dispatcher)));
    return session;
  }

  std::optional<std::string> new_session() {
    auto answer =
        request("session/new", Json{{"cwd", tree().work.string()}, {"mcpServers", Json::array()}});
    if (!answer) return std::nullopt;
    return answer->value("sessionId", "");
  }

  Result<Json, jsonrpc::RequestFailure> request(std::string_view method, Json params) {
    return client_->handle().request(method, std::move(params), CancellationToken(),
                                     deadline_after(kRpcLimit));
  }

  bool notify(std::string_view method, Json params) {
    return client_->handle().notify(method, std::move(params));
  }

  void note_tool_call() {
    {
      std::lock_guard lock(mutex_);
      tool_calls_ += 1;
    }
    changed_.notify_all();
  }

  // Waits until `count` tool calls were announced in all.
  bool wait_for_tool_calls(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kRpcLimit, [&] { return tool_calls_ >= count; });
  }

 private:
  AcpSession() = default;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t tool_calls_ = 0;
  // Declared last, so that the client's reader thread, which counts the
  // announcements above, is joined before they go.
  std::unique_ptr<jsonrpc::Connection> agent_;
  std::unique_ptr<jsonrpc::Connection> client_;
};

struct Figures {
  std::vector<double> answer_ms;
  std::vector<double> stop_ms;
  double search_ms = 0;
};

Figures& figures() {
  static Figures collected;
  return collected;
}

std::string search_arguments() {
  return json::to_compact(Json{{"pattern", kPattern}});
}

// The search on its own, uncancelled, over the same tree: how long a turn
// would wait without the cancellation's help.
void BM_SearchAlone(benchmark::State& state) {
  const Tree& built = tree();
  for (auto _ : state) {
    const auto started = Clock::now();
    Result<std::string> result = tools::run_search(kPattern, built.work, false);
    figures().search_ms = ms_between(started, Clock::now());
    if (!check(state, result.has_value(), "the search failed")) return;
    if (!check(state, *result == tools::kNoMatchesText, "the search found something")) return;
  }
}

void BM_CancelDuringSearch(benchmark::State& state) {
  tree();
  testing::LoopbackServer model;
  auto connected = AcpSession::connect(model);
  if (!check(state, connected.has_value(), "the engine or its connection did not start")) {
    std::fprintf(stderr, "%s\n", connected.error().to_string().c_str());
    return;
  }
  AcpSession& acp = **connected;
  std::size_t turns = 0;
  for (auto _ : state) {
    const std::optional<std::string> session = acp.new_session();
    if (!check(state, session && !session->empty(), "session/new failed")) return;
    model.push(testing::ScriptedResponse::event_stream(
        testing::openai_tool_call_stream({{"call_search", "search", search_arguments()}}), 4096));
    const std::size_t busy_before = busy_workers();

    std::optional<Result<Json, jsonrpc::RequestFailure>> answer;
    Clock::time_point answered;
    std::thread prompt([&] {
      answer =
          acp.request("session/prompt",
                      Json{{"sessionId", *session},
                           {"prompt", Json::array({{{"type", "text"}, {"text", "find it"}}})}});
      answered = Clock::now();
    });
    ++turns;
    const bool announced = acp.wait_for_tool_calls(turns);
    std::this_thread::sleep_for(kRunBeforeCancel);
    const bool searching = busy_workers() > busy_before;
    const auto cancelled = Clock::now();
    acp.notify("session/cancel", Json{{"sessionId", *session}});
    while (busy_workers() > busy_before)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    const auto stopped = Clock::now();
    prompt.join();

    if (!check(state, announced, "the search call was never announced")) return;
    if (!check(state, searching, "the search was not running at the cancel")) return;
    if (!check(state, answer && answer->has_value(), "session/prompt failed")) return;
    if (!check(state, answer->value() == Json({{"stopReason", "cancelled"}}),
               "the prompt did not answer cancelled")) {
      return;
    }
    const double answer_ms = ms_between(cancelled, answered);
    const double stop_ms = ms_between(cancelled, stopped);
    figures().answer_ms.push_back(answer_ms);
    figures().stop_ms.push_back(stop_ms);
    state.SetIterationTime(answer_ms / 1e3);
  }
}

BENCHMARK(BM_SearchAlone)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CancelDuringSearch)->Iterations(10)->Unit(benchmark::kMillisecond)->UseManualTime();

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

double largest(const std::vector<double>& values) {
  return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
}

void print_summary(const TimingReporter&) {
  const Figures& got = figures();
  std::printf("\ntree: %.1f GiB in %d files; pattern %s\n", kTreeGiB,
              kDirectories * kFilesPerDirectory, kPattern);
  std::printf("search alone, uncancelled:       %8.1f ms\n", got.search_ms);
  std::printf(
      "cancel to answer (%zu runs):      median %6.1f ms   max %6.1f ms   (goal < %.0f ms)\n",
      got.answer_ms.size(), median(got.answer_ms), largest(got.answer_ms), kGoalMs);
  std::printf("search kept running after cancel: median %6.1f ms   max %6.1f ms\n",
              median(got.stop_ms), largest(got.stop_ms));
}

}  // namespace
}  // namespace velmoran::bench

int main(int argc, char** argv) {
  return velmoran::bench::run_benchmarks(argc, argv, velmoran::bench::print_summary);
}
