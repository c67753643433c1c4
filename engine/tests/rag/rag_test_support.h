// Small fixtures of the memory tests: a temporary folder, a second raw
// connection to look into a memory database, canned embedding answers for
// the loopback server, and a clock that records the waits asked of it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "velmoran/base/clock.h"
#include "velmoran/base/json.h"
#include "velmoran/llm/http_client.h"
#include "velmoran/rag/embedding/embedding_provider.h"
#include "velmoran/rag/memory_store.h"
#include "velmoran/sqlite/database.h"
#include "velmoran/sqlite/vector_extension.h"

namespace velmoran::rag::testing {

using velmoran::testing::LoopbackServer;
using velmoran::testing::ScriptedResponse;

using velmoran::testing::TempDir;

inline std::shared_ptr<MemoryStore> open_store(const std::filesystem::path& path) {
  auto store = open_memory_store(path);
  EXPECT_TRUE(store.has_value()) << (store.has_value() ? "" : store.error().to_string());
  return store.has_value() ? *store : nullptr;
}

// A connection of its own to a memory database, for reading what the store
// wrote and for writing what only another program (or an older version)
// would write.
class Inspector {
 public:
  explicit Inspector(const std::filesystem::path& path) {
    EXPECT_TRUE(sqlite::register_vector_extension().has_value());
    auto db = sqlite::Database::open(path.string());
    EXPECT_TRUE(db.has_value());
    db_.emplace(std::move(db).value());
    EXPECT_TRUE(db_->set_busy_timeout(std::chrono::seconds(5)).has_value());
  }

  // Runs fixed test SQL and fails the test on error.
  void run(std::string_view sql) {
    auto outcome = db_->execute_script(sql);
    ASSERT_TRUE(outcome.has_value()) << sql << ": " << outcome.error().message;
  }

  // The first column of the first row as text (integers in decimal), or
  // nothing when there is no row or the value is NULL.
  std::optional<std::string> text(std::string_view sql) {
    auto statement = db_->prepare(sql);
    EXPECT_TRUE(statement.has_value()) << sql;
    if (!statement.has_value()) return std::nullopt;
    auto row = statement->step();
    EXPECT_TRUE(row.has_value()) << sql << ": " << row.error().message;
    if (!row.has_value() || !*row) return std::nullopt;
    switch (statement->column_type(0)) {
      case sqlite::ColumnType::Integer:
        return std::to_string(*statement->column_int64(0));
      case sqlite::ColumnType::Text:
        return *statement->column_text(0);
      case sqlite::ColumnType::Float:
        return std::to_string(*statement->column_double(0));
      case sqlite::ColumnType::Blob:
      case sqlite::ColumnType::Null:
        return std::nullopt;
    }
    return std::nullopt;
  }

  std::int64_t number(std::string_view sql) {
    auto value = text(sql);
    EXPECT_TRUE(value.has_value()) << sql;
    return value ? std::stoll(*value) : -1;
  }

  bool has_vector_table() {
    return number("SELECT count(*) FROM sqlite_master WHERE name = 'vec_memories'") > 0;
  }
  std::optional<std::string> meta(std::string_view key) {
    return text("SELECT value FROM meta WHERE key = '" + std::string(key) + "'");
  }
  std::int64_t vector_rows() { return number("SELECT count(*) FROM vec_memories"); }
  // The CREATE text of the vector table.
  std::optional<std::string> vector_table_sql() {
    return text("SELECT sql FROM sqlite_master WHERE name = 'vec_memories'");
  }
  // Both integrity checks: SQLite's own and the full-text index's.
  void expect_intact() {
    EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
    auto fts =
        db_->execute_script("INSERT INTO memories_fts(memories_fts) VALUES('integrity-check')");
    EXPECT_TRUE(fts.has_value()) << fts.error().message;
  }

  sqlite::Database& db() { return *db_; }

 private:
  std::optional<sqlite::Database> db_;
};

// An answer of the OpenAI embeddings endpoint with `vectors` at indexes 0..n-1.
inline std::string openai_body(const std::vector<Embedding>& vectors) {
  json::Json data = json::Json::array();
  for (std::size_t index = 0; index < vectors.size(); ++index) {
    json::Json item = json::Json::object();
    item["object"] = "embedding";
    item["embedding"] = vectors[index];
    item["index"] = index;
    data.push_back(std::move(item));
  }
  json::Json body = json::Json::object();
  body["object"] = "list";
  body["data"] = std::move(data);
  body["model"] = "m";
  return json::to_compact(body);
}

inline std::string gemini_body(const std::vector<Embedding>& vectors) {
  json::Json embeddings = json::Json::array();
  for (const Embedding& vector : vectors) {
    json::Json item = json::Json::object();
    item["values"] = vector;
    embeddings.push_back(std::move(item));
  }
  json::Json body = json::Json::object();
  body["embeddings"] = std::move(embeddings);
  return json::to_compact(body);
}

// `count` distinct unit-ish vectors of width `dimensions`, starting at `seed`.
inline std::vector<Embedding> distinct_vectors(std::size_t count, std::size_t dimensions,
                                               std::size_t seed = 0) {
  std::vector<Embedding> vectors;
  for (std::size_t index = 0; index < count; ++index) {
    Embedding vector(dimensions, 0.0F);
    vector[(seed + index) % dimensions] = 1.0F;
    vector[(seed + index + 1) % dimensions] = static_cast<float>(seed + index + 1) / 1000.0F;
    vectors.push_back(std::move(vector));
  }
  return vectors;
}

inline ScriptedResponse openai_answer(std::size_t count, std::size_t dimensions = 3,
                                      std::size_t seed = 0) {
  return ScriptedResponse::text(200, openai_body(distinct_vectors(count, dimensions, seed)),
                                {{"Content-Type", "application/json"}});
}

inline std::shared_ptr<llm::HttpClient> test_client() {
  // Five seconds of silence fail a call that waits for bytes it should not
  // want; no test comes near it otherwise.
  auto client = llm::HttpClient::create({std::chrono::seconds(5), std::chrono::seconds(5)});
  EXPECT_TRUE(client.has_value());
  return std::move(client).value();
}

// The number of texts in each OpenAI-style request the server received.
inline std::vector<std::size_t> input_counts(const LoopbackServer& server) {
  std::vector<std::size_t> counts;
  for (const auto& request : server.requests()) {
    auto body = json::parse(request.body);
    counts.push_back(body.has_value() && body->contains("input") ? (*body)["input"].size() : 0);
  }
  return counts;
}

// The texts of the `index`-th OpenAI-style request.
inline std::vector<std::string> request_inputs(const LoopbackServer& server, std::size_t index) {
  std::vector<std::string> inputs;
  const auto requests = server.requests();
  if (index >= requests.size()) return inputs;
  auto body = json::parse(requests[index].body);
  if (!body.has_value()) return inputs;
  for (const auto& text : (*body)["input"])
    inputs.push_back(text.get<std::string>());
  return inputs;
}

// A clock whose sleeps return at once, moving its time to the deadline, and
// which remembers every wait it was asked for: retry delays become a list to
// compare instead of time spent.
class RecordingClock final : public Clock {
 public:
  SteadyTime now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  SleepStatus sleep_until(SteadyTime deadline, std::stop_token token) override {
    if (token.stop_requested()) return SleepStatus::Cancelled;
    std::lock_guard lock(mutex_);
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_));
    if (deadline > now_) now_ = deadline;
    return SleepStatus::Elapsed;
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  SteadyTime now_ = SteadyTime(std::chrono::hours(24));
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Starts this test binary again, with `assignment` ("NAME=value") added to
// its environment and no test selected: a static initialiser of the test that
// asked notices the variable and does the child's work before GoogleTest
// starts. Everything exec needs is built before fork, so between fork and
// exec only async-signal-safe calls run.
inline pid_t start_self(std::string assignment) {
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry)
    environment.push_back(*entry);
  environment.push_back(assignment.data());
  environment.push_back(nullptr);
  char program[] = "/proc/self/exe";
  char filter[] = "--gtest_filter=-*";
  char* arguments[] = {program, filter, nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(program, arguments, environment.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for the child to end; returns its wait status.
inline int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace velmoran::rag::testing
