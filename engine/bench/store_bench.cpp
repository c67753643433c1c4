// The conversation store at the sizes a long-lived agent reaches:
//   - listing a history folder of 5,000 sessions (each with its message log
//     beside it, so the folder holds 10,000 entries),
//   - loading a conversation whose message log is 20 MB,
//   - appending one message to that 20 MB log (which must not grow with it).
// Every run checks what it read, so a fast wrong answer fails.
//
//   cmake -DVELMORAN_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && build/bin/store_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "velmoran/llm/message_json.h"
#include "velmoran/store/conversation.h"

namespace velmoran::store {
namespace {

constexpr int kSessions = 5'000;
// The log is built in whole turns until it reaches this size, so it ends slightly above 20,000,000
// bytes.
constexpr std::size_t kLogBytes = 20 * 1000 * 1000;

// Set by any failed check so that main returns 1.
bool g_failed = false;

void fail(benchmark::State& state, const std::string& what) {
  g_failed = true;
  state.SkipWithError(what.c_str());
}

// A folder under the temporary folder, removed at exit.
class BenchFolder {
 public:
  BenchFolder() {
    std::string pattern = std::filesystem::temp_directory_path() / "velmoran-store-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~BenchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Creates or overwrites the file. Errors from the write are not reported.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// 5,000 sessions with all the metadata a real one carries and a short log.
const BenchFolder& history_of_many() {
  // Built once, on first use, and shared by both listing benchmarks. The lambda aborts rather than
  // leave a partial history behind.
  static const BenchFolder folder = [] {
    BenchFolder made;
    const Timestamp start = now_utc();
    for (int session_idx = 0; session_idx < kSessions; ++session_idx) {
      ConversationMeta meta;
      meta.id = Uuid::new_v4();
      // The offsets of 0 to 96 seconds keep each session's updated_at either 59 or 156 seconds
      // ahead of the next session's. Newest-first order is therefore session order.
      meta.created_at = start - std::chrono::minutes(session_idx);
      meta.updated_at = meta.created_at + std::chrono::seconds(session_idx % 97);
      meta.model = "gpt-x";
      meta.provider = "openai";
      meta.title = "Session " + std::to_string(session_idx) + ": fix the flaky build on CI";
      meta.skills = {"rust", "review"};
      // The folder cycles through p0 to p19, so each folder, such as p7, is used by 5,000 / 20 =
      // 250 sessions.
      meta.cwd = "/home/user/projects/p" + std::to_string(session_idx % 20);
      meta.context_usage = llm::Usage{12000, 800, 0, 9000};
      meta.mode = core::AgentMode::Code;
      Result<std::string> text = conversation_envelope_to_json(meta);
      if (!text) std::abort();
      // A metadata file and a one-line message log for each session: 5,000 × 2 = 10,000 entries in
      // one folder.
      write_file(metadata_path(made.path(), meta.id), *text);
      write_file(message_log_path(made.path(), meta.id),
                 llm::message_to_json(llm::Message::user_text("hello")) + "\n");
    }
    return made;
  }();
  return folder;
}

// A turn's worth of messages: a prompt, a tool call, its result, an answer.
std::vector<llm::Message> turn_messages(std::size_t turn_idx) {
  const std::string n = std::to_string(turn_idx);
  std::string output;
  // Repeats the line until it reaches at least 6,000 bytes. The é puts non-ASCII text into the
  // tool result.
  while (output.size() < 6000)
    output += "src/main.rs:" + n + ": fn main() { println!(\"héllo\"); }\n";
  // Always four messages per turn. The load check relies on this to find the last message.
  return {
      llm::Message::user_text("Please look at file " + n + " and explain it."),
      llm::Message::assistant(
          {llm::ThinkingBlock{"The user wants file " + n, "sig-" + n},
           llm::ToolUseBlock{"call_" + n, "read_file",
                             R"({"path":"src/main.rs","offset":)" + n + "}", std::nullopt}}),
      llm::Message{llm::Role::Tool,
                   {llm::ToolResultBlock{"call_" + n, "read_file", output, false}}},
      llm::Message::assistant({llm::TextBlock{"The file prints a greeting; turn " + n + "."}}),
  };
}

struct BigSession {
  BenchFolder folder;
  // A fresh random id on each run. messages and log_bytes are filled in by big_session.
  Uuid id = Uuid::new_v4();
  std::size_t messages = 0;
  std::size_t log_bytes = 0;
};

const BigSession& big_session() {
  static const BigSession session = [] {
    BigSession made;
    ConversationMeta meta;
    meta.id = made.id;
    meta.created_at = now_utc();
    // Metadata goes through the store's own writer, and the program aborts if that fails.
    if (!write_conversation_meta(made.folder.path(), meta)) std::abort();
    std::string log;
    // The size is checked only before each turn, so the log always ends on a whole turn.
    for (std::size_t turn_idx = 0; log.size() < kLogBytes; ++turn_idx) {
      for (const llm::Message& message : turn_messages(turn_idx)) {
        log += llm::message_to_json(message);
        log += '\n';
        ++made.messages;
      }
    }
    made.log_bytes = log.size();
    // The log is written as a single file rather than through appends, so only loading is
    // measured.
    write_file(message_log_path(made.folder.path(), made.id), log);
    return made;
  }();
  return session;
}

void BM_ListStoredSessions(benchmark::State& state) {
  const BenchFolder& history = history_of_many();
  for (auto _ : state) {
    Result<std::vector<ConversationMeta>> metas =
        list_stored_conversations(history.path(), std::nullopt);
    if (!metas || metas->size() != kSessions) return fail(state, "the listing lost sessions");
    for (std::size_t index = 1; index < metas->size(); ++index) {
      // The comparison is strict, so equal timestamps next to each other pass.
      if ((*metas)[index - 1].updated_at < (*metas)[index].updated_at) {
        return fail(state, "the listing is not newest first");
      }
    }
    benchmark::DoNotOptimize(metas);
  }
  state.counters["sessions"] = kSessions;
}

void BM_ListStoredSessionsFiltered(benchmark::State& state) {
  const BenchFolder& history = history_of_many();
  const std::optional<std::filesystem::path> filter = "/home/user/projects/p7";
  for (auto _ : state) {
    Result<std::vector<ConversationMeta>> metas = list_stored_conversations(history.path(), filter);
    // Sessions 7, 27, 47 and so on share p7: 5,000 / 20 = 250 of them.
    if (!metas || metas->size() != kSessions / 20)
      return fail(state, "the filter kept the wrong sessions");
    benchmark::DoNotOptimize(metas);
  }
}

void BM_LoadConversation20MB(benchmark::State& state) {
  const BigSession& session = big_session();
  for (auto _ : state) {
    Result<Conversation> loaded = load_conversation(session.folder.path(), session.id);
    if (!loaded || loaded->messages.size() != session.messages) {
      return fail(state, "the load lost messages");
    }
    // With whole turns, messages equals 4 × T. (4T − 1) / 4 = T − 1 is the last turn, and its last
    // message is the final answer.
    if (loaded->messages.back() != turn_messages((session.messages - 1) / 4).back()) {
      return fail(state, "the last message is not the one written");
    }
    benchmark::DoNotOptimize(loaded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * session.log_bytes));
  state.counters["messages"] = static_cast<double>(session.messages);
  state.counters["log_MB"] = static_cast<double>(session.log_bytes) / 1e6;
}

// Appending to a copy of the 20 MB log: the cost is one line and the small
// metadata file, whatever the log's size.
void BM_AppendTo20MBLog(benchmark::State& state) {
  const BigSession& session = big_session();
  // A private copy, so the appends never grow the shared log that BM_LoadConversation20MB reads.
  BenchFolder folder;
  std::filesystem::copy_file(metadata_path(session.folder.path(), session.id),
                             metadata_path(folder.path(), session.id));
  std::filesystem::copy_file(message_log_path(session.folder.path(), session.id),
                             message_log_path(folder.path(), session.id));
  const llm::Message message = llm::Message::user_text("one more question");
  // Measured once, before any append. Every iteration adds one line, so after 1,000 iterations of
  // a 41-byte line the log must be exactly 41,000 bytes longer.
  const auto size_before = std::filesystem::file_size(message_log_path(folder.path(), session.id));
  for (auto _ : state) {
    if (!append_conversation_message(folder.path(), session.id, message)) {
      return fail(state, "the append failed");
    }
  }
  // One JSON line plus its newline.
  const auto line = llm::message_to_json(message).size() + 1;
  if (std::filesystem::file_size(message_log_path(folder.path(), session.id)) !=
      size_before + line * state.iterations()) {
    fail(state, "the log did not grow by one line per append");
  }
}

BENCHMARK(BM_ListStoredSessions)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ListStoredSessionsFiltered)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LoadConversation20MB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// The unit is microseconds because each append is expected to cost about the same whatever the
// log's size.
BENCHMARK(BM_AppendTo20MBLog)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
}  // namespace velmoran::store

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Uses the default console reporter; no summary is printed after the table.
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return velmoran::store::g_failed ? 1 : 0;
}
