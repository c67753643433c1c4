// Context assembly over a long conversation: time and peak memory.
//
// A conversation of 10,000 messages (user prompts, replies with tool calls,
// tool results of a few KiB, closing replies) is assembled
//   - without a budget (everything is copied),
//   - under a budget that leaves out about half of it,
//   - with every tool result missing, so each call needs a synthetic result,
// and each run reports the peak of heap bytes allocated during one assembly
// next to the conversation's own size. Every run checks what it assembled,
// so a fast wrong answer fails.
//
//   cmake -DVELMORAN_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && build/bin/context_bench
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "velmoran/core/context.h"

namespace {

// Heap bytes in use and their high-water mark, kept by the replaced global
// allocation functions below.
std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};

void note_allocated(void* pointer) {
  const std::size_t now =
      g_in_use.fetch_add(malloc_usable_size(pointer)) + malloc_usable_size(pointer);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

void* allocate(std::size_t size) {
  void* pointer = std::malloc(size == 0 ? 1 : size);
  if (!pointer) throw std::bad_alloc();
  note_allocated(pointer);
  return pointer;
}

void release(void* pointer) noexcept {
  if (!pointer) return;
  g_in_use.fetch_sub(malloc_usable_size(pointer));
  std::free(pointer);
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void operator delete(void* pointer) noexcept {
  release(pointer);
}
void operator delete[](void* pointer) noexcept {
  release(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
  release(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
  release(pointer);
}

namespace velmoran::core {
namespace {

using llm::Message;
using llm::Role;
using llm::TextBlock;
using llm::ToolResultBlock;
using llm::ToolUseBlock;

constexpr std::size_t kMessages = 10'000;
bool g_failed = false;

// Groups of four messages: prompt, reply calling a tool, its result (2 KiB),
// closing reply; the last message is the current prompt.
std::vector<Message> conversation(bool with_results) {
  std::vector<Message> messages;
  messages.reserve(kMessages);
  std::size_t call_idx = 0;
  while (messages.size() + 1 < kMessages) {
    messages.push_back(Message::user_text(std::string(200, 'u')));
    const std::string id = "call_" + std::to_string(call_idx++);
    messages.push_back(Message::assistant(
        {TextBlock{std::string(300, 'a')},
         ToolUseBlock{id, "read_file", R"({"path":"src/some/file/name.cpp"})", std::nullopt}}));
    if (messages.size() + 1 >= kMessages) break;
    messages.push_back(
        with_results
            ? Message{Role::Tool, {ToolResultBlock{id, "read_file", std::string(2048, 'r'), false}}}
            : Message::user_text("(interrupted)"));
    if (messages.size() + 1 >= kMessages) break;
    messages.push_back(Message::assistant({TextBlock{std::string(500, 'b')}}));
  }
  messages.push_back(Message::user_text("and now?"));
  return messages;
}

std::uint64_t total_estimate(const std::vector<Message>& messages) {
  std::uint64_t bytes = 0;
  for (const Message& message : messages)
    bytes += estimate_message_bytes(message);
  return bytes;
}

void report_memory(benchmark::State& state, std::size_t peak_during, std::uint64_t estimate) {
  state.counters["peak_MiB"] = static_cast<double>(peak_during) / (1024.0 * 1024.0);
  state.counters["conversation_MiB"] = static_cast<double>(estimate) / (1024.0 * 1024.0);
}

void fail(benchmark::State& state, const char* why) {
  g_failed = true;
  state.SkipWithError(why);
}

// Everything fits: the whole conversation is copied into the request.
void BM_AssembleWithoutBudget(benchmark::State& state) {
  const std::vector<Message> messages = conversation(true);
  const std::optional<SystemPrompt> prompt = SystemPrompt{"You are terse.", {}};
  const ContextBudget budget = new_context_budget(std::nullopt, {}, {});
  std::size_t peak_during = 0;
  for (auto _ : state) {
    const std::size_t before = g_in_use.load();
    g_peak.store(before);
    AssembledContext assembled = assemble_context(messages, prompt, budget);
    peak_during = std::max(peak_during, g_peak.load() - before);
    if (assembled.omitted != 0 || assembled.messages.size() != messages.size() + 1) {
      fail(state, "expected every message and the system message");
      break;
    }
    benchmark::DoNotOptimize(assembled);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
  report_memory(state, peak_during, total_estimate(messages));
}

// A budget of half the estimate: the oldest turns are left out.
void BM_AssembleHalfBudget(benchmark::State& state) {
  const std::vector<Message> messages = conversation(true);
  ContextBudget budget = new_context_budget(std::nullopt, {}, {});
  budget.retry_budget = total_estimate(messages) / 2;
  std::size_t peak_during = 0;
  for (auto _ : state) {
    const std::size_t before = g_in_use.load();
    g_peak.store(before);
    AssembledContext assembled = assemble_context(messages, std::nullopt, budget);
    peak_during = std::max(peak_during, g_peak.load() - before);
    if (assembled.omitted < messages.size() / 3 || assembled.omitted > messages.size() * 2 / 3 ||
        assembled.estimated_bytes > *budget.retry_budget ||
        assembled.messages.front().role != Role::User) {
      fail(state, "expected about half the conversation, cut at a user message");
      break;
    }
    benchmark::DoNotOptimize(assembled);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
  report_memory(state, peak_during, total_estimate(messages));
}

// No call has its result: each needs a synthetic one.
void BM_AssembleInterruptedCalls(benchmark::State& state) {
  const std::vector<Message> messages = conversation(false);
  std::size_t calls = 0;
  for (const Message& message : messages) {
    calls += static_cast<std::size_t>(std::count_if(
        message.content.begin(), message.content.end(),
        [](const llm::ContentBlock& b) { return std::holds_alternative<ToolUseBlock>(b); }));
  }
  const ContextBudget budget = new_context_budget(std::nullopt, {}, {});
  std::size_t peak_during = 0;
  for (auto _ : state) {
    const std::size_t before = g_in_use.load();
    g_peak.store(before);
    AssembledContext assembled = assemble_context(messages, std::nullopt, budget);
    peak_during = std::max(peak_during, g_peak.load() - before);
    if (assembled.messages.size() != messages.size() + calls) {
      fail(state, "expected one synthetic result per call");
      break;
    }
    benchmark::DoNotOptimize(assembled);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
  report_memory(state, peak_during, total_estimate(messages));
}

BENCHMARK(BM_AssembleWithoutBudget)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssembleHalfBudget)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssembleInterruptedCalls)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmoran::core

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (velmoran::core::g_failed) {
    std::fprintf(stderr, "context_bench: a run assembled the wrong context\n");
    return 1;
  }
  return 0;
}
