// A back-fill killed mid-way (SIGKILL, no chance to clean up) must leave a
// database that SQLite and the full-text index both find intact, and that
// the next back-fill simply continues.
//
// The back-fill runs in a child process: this test binary started again with
// kCrashChildVariable naming the database, which a static initialiser below
// notices before GoogleTest starts. The child serves its own embeddings from
// a loopback server and back-fills page after page until it is killed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "rag/rag_test_support.h"
#include "velmoran/rag/long_term_memory.h"

namespace velmoran::rag {
namespace {

using testing::Inspector;
using testing::LoopbackServer;
using testing::openai_answer;
using testing::TempDir;

constexpr const char* kCrashChildVariable = "VELMORAN_RAG_BACKFILL_CHILD_DB";
constexpr std::size_t kNotes = 3000;
constexpr std::size_t kDimensions = 16;

// The child's whole life: back-fill until there is nothing left (the parent
// kills it long before).
[[noreturn]] void run_backfill_child(const char* db_path) {
  auto store = open_memory_store(db_path);
  if (!store.has_value()) ::_exit(3);
  LoopbackServer server;
  auto client = llm::HttpClient::create({std::chrono::seconds(5), std::chrono::seconds(5)});
  if (!client.has_value()) ::_exit(4);
  auto embedder = std::make_shared<OpenAiEmbedder>(server.url("/v1"), "", "embed-crash", *client);
  LongTermMemory memory(*store, embedder, 5);
  while (true) {
    auto unembedded = (*store)->count_unembedded_memories();
    if (!unembedded.has_value()) ::_exit(5);
    if (*unembedded == 0) break;
    server.push(openai_answer(1, kDimensions));
    std::size_t page = std::min<std::size_t>(*unembedded, kBackfillPageSize);
    for (std::size_t start = 0; start < page; start += 64) {
      server.push(openai_answer(std::min<std::size_t>(64, page - start), kDimensions, start));
    }
    if (!prepare_embeddings(memory, *embedder, "query", CancellationToken()).has_value()) {
      ::_exit(6);
    }
  }
  ::_exit(0);
}

// Runs before main: a child started by the test never reaches GoogleTest.
const bool kIsCrashChild = [] {
  if (const char* db_path = std::getenv(kCrashChildVariable)) run_backfill_child(db_path);
  return false;
}();

TEST(BackfillCrash, KilledMidWayLeavesAnIntactDatabase) {
  ASSERT_FALSE(kIsCrashChild);
  TempDir dir;
  const auto path = dir / "memory.db";
  {
    auto store = testing::open_store(path);
    ASSERT_NE(store, nullptr);
    Inspector inspect(path);
    inspect.run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                std::to_string(kNotes) +
                ") INSERT INTO memories (content, created_at) "
                "SELECT 'note number ' || i, '2025-01-01T00:00:00+00:00' FROM n");
  }

  const pid_t child = testing::start_self(std::string(kCrashChildVariable) + "=" + path.string());
  ASSERT_GT(child, 0);
  // Kill once several pages are in, the moment the count moves again: the
  // child is then inside a run of short write transactions.
  Inspector watch(path);
  std::int64_t stored = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool exited = false;
  while (stored <= 300 && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      exited = true;
      ADD_FAILURE() << "the back-fill child ended by itself with status " << status;
      break;
    }
    if (watch.has_vector_table()) stored = watch.vector_rows();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!exited) {
    ::kill(child, SIGKILL);
    const int status = testing::reap(child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
  ASSERT_GT(stored, 300) << "the child stored too little before the deadline";

  Inspector inspect(path);
  inspect.expect_intact();
  EXPECT_EQ(inspect.number("SELECT count(*) FROM memories"), static_cast<std::int64_t>(kNotes));
  EXPECT_EQ(inspect.number("SELECT count(*) FROM vec_memories v WHERE NOT EXISTS "
                           "(SELECT 1 FROM memories m WHERE m.id = v.memory_id)"),
            0);
  EXPECT_EQ(inspect.meta("model"), "embed-crash");
  const std::int64_t vectors_after_kill = inspect.vector_rows();
  EXPECT_GE(vectors_after_kill, stored);
  EXPECT_LT(vectors_after_kill, static_cast<std::int64_t>(kNotes));

  // The next back-fill picks up where the killed one stopped.
  auto store = testing::open_store(path);
  LoopbackServer server;
  auto embedder = std::make_shared<OpenAiEmbedder>(server.url("/v1"), "", "embed-crash",
                                                   testing::test_client());
  LongTermMemory memory(store, embedder, 5);
  server.push(openai_answer(1, kDimensions));
  for (int chunk = 0; chunk < 4; ++chunk)
    server.push(openai_answer(64, kDimensions));
  ASSERT_TRUE(prepare_embeddings(memory, *embedder, "query", CancellationToken()).has_value());
  EXPECT_EQ(*store->count_unembedded_memories(),
            kNotes - static_cast<std::size_t>(vectors_after_kill) - kBackfillPageSize);
  inspect.expect_intact();
}

}  // namespace
}  // namespace velmoran::rag
