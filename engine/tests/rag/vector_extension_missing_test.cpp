// Without sqlite-vec (a missing or broken vec0.so) the memory still keeps
// notes and finds them by keyword; only the vector table cannot be made, and
// that failure says why. The library is loaded once per process, so the
// scenario runs in a child process started with VELMORAN_VEC0_PATH pointing
// nowhere; a static initialiser below runs it before GoogleTest starts.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "rag/rag_test_support.h"
#include "velmoran/sqlite/vector_extension.h"

namespace velmoran::rag {
namespace {

constexpr const char* kChildVariable = "VELMORAN_RAG_NO_VEC0_CHILD_DB";
constexpr const char* kMissingLibrary = "/nonexistent/velmoran/vec0.so";

// Exit codes name the step that went wrong; the text goes to standard error.
[[noreturn]] void run_child(const char* db_path) {
  auto check = [](bool holds, int code, const std::string& what) {
    if (holds) return;
    std::fprintf(stderr, "no-vec0 child: %s\n", what.c_str());
    std::_Exit(code);
  };
  auto store = open_memory_store(db_path);
  check(store.has_value(), 2, store.has_value() ? "" : store.error().to_string());
  auto note = (*store)->insert_memory("kept without sqlite-vec", std::nullopt);
  check(note.has_value(), 3, note.has_value() ? "" : note.error().to_string());
  auto hits = (*store)->keyword_search("sqlite", 5, false);
  check(hits.has_value() && hits->size() == 1, 4, "keyword search");
  auto space = (*store)->ensure_embedding_space("m", 3);
  check(!space.has_value(), 5, "the vector table was created without vec0");
  const std::string expected = std::string("Database error: cannot load sqlite-vec from ") +
                               kMissingLibrary + ": " + kMissingLibrary +
                               ": cannot open shared object file: No such file or directory";
  check(space.error().to_string() == expected, 6, space.error().to_string());
  auto vectors = (*store)->vector_search(std::vector<float>{1, 0, 0}, 5);
  check(vectors.has_value() && vectors->empty(), 7, "vector search");
  std::_Exit(0);
}

const bool kIsChild = [] {
  if (const char* db_path = std::getenv(kChildVariable)) run_child(db_path);
  return false;
}();

TEST(VectorExtensionMissing, KeywordMemoryStillWorksAndTheFailureSaysWhy) {
  ASSERT_FALSE(kIsChild);
  testing::TempDir dir;
  const char* saved = std::getenv(std::string(sqlite::kVec0PathVariable).c_str());
  const std::optional<std::string> restore =
      saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv(std::string(sqlite::kVec0PathVariable).c_str(), kMissingLibrary, 1);
  const pid_t child =
      testing::start_self(std::string(kChildVariable) + "=" + (dir / "memory.db").string());
  if (restore) {
    ::setenv(std::string(sqlite::kVec0PathVariable).c_str(), restore->c_str(), 1);
  } else {
    ::unsetenv(std::string(sqlite::kVec0PathVariable).c_str());
  }
  ASSERT_GT(child, 0);
  const int status = testing::reap(child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velmoran::rag
