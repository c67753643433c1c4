// Writers killed in the middle of their appends: every session must still
// load with every message whose line was complete, and take more appends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "store/store_test_support.h"
#include "velmoran/store/conversation.h"

namespace velmoran::store {
namespace {

using testing::ChildProcess;
using testing::Pipe;
using testing::read_file;
using testing::TempDir;

// Message n of a session: roles alternate, texts hold multi-byte characters
// (so a cut can fall inside one) and every fourth one is larger.
llm::Message numbered_message(std::size_t n) {
  const std::size_t size = n % 4 == 3 ? 16 * 1024 : (n * 7919) % 1024;
  std::string text = "message " + std::to_string(n) + " ";
  while (text.size() < size)
    text += "caf\u00e9 \u20ac \U0001F600 ";
  if (n % 2 == 0) return llm::Message::user_text(std::move(text));
  return llm::Message::assistant({llm::TextBlock{std::move(text)}});
}

off_t size_of(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_size : 0;
}

// How a writer's last append is interrupted before it is killed.
enum class Interruption {
  // SIGKILL at a random moment: it lands wherever the writer happens to be
  // (building a line, appending, rewriting the metadata, renaming).
  KillAtRandom,
  // The file size limit cuts a write short at a random byte, as a crash
  // inside write() does, and the writer is killed right after. A kill alone
  // rarely lands inside the write itself, which takes a tiny part of an
  // append, so this makes torn lines certain.
  CutByFileSizeLimit,
};

TEST(CrashSafetyTest, WritersKilledMidAppendNeverCostACompleteMessage) {
  constexpr int kSessions = 3;
  constexpr int kKillsPerSession = 10;
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_micros(0, 20'000);
  std::uniform_int_distribution<off_t> limit_step(1, 32 * 1024);

  TempDir history;
  int torn_logs = 0;
  std::vector<llm::Message> expected;
  const auto expected_message = [&](std::size_t n) -> const llm::Message& {
    while (expected.size() <= n)
      expected.push_back(numbered_message(expected.size()));
    return expected[n];
  };
  for (int session = 0; session < kSessions; ++session) {
    const Uuid id = Uuid::new_v4();
    ConversationMeta meta;
    meta.id = id;
    meta.created_at = now_utc();
    ASSERT_TRUE(write_conversation_meta(history.path(), meta).has_value());
    const std::filesystem::path log_path = message_log_path(history.path(), id);

    std::size_t stored = 0;
    for (int kill = 0; kill < kKillsPerSession; ++kill) {
      const auto interruption =
          kill % 2 == 0 ? Interruption::KillAtRandom : Interruption::CutByFileSizeLimit;
      const off_t size_limit = size_of(log_path) + limit_step(random);
      Pipe progress;
      ChildProcess writer([&, first = stored] {
        if (interruption == Interruption::CutByFileSizeLimit) {
          ::signal(SIGXFSZ, SIG_IGN);
          const rlimit limit{static_cast<rlim_t>(size_limit), static_cast<rlim_t>(size_limit)};
          ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        progress.send_line("appending");
        for (std::size_t n = first;; ++n) {
          if (!append_conversation_message(history.path(), id, numbered_message(n))) break;
        }
        progress.send_line("stopped");
        ::pause();
      });
      ASSERT_EQ(progress.receive_line(), "appending");
      if (interruption == Interruption::KillAtRandom) {
        std::this_thread::sleep_for(std::chrono::microseconds(delay_micros(random)));
      } else {
        ASSERT_EQ(progress.receive_line(), "stopped");
      }
      const int status = writer.kill_and_reap();
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "the writer ended on its own with status " << status;

      const std::string log = read_file(log_path);
      if (!log.empty() && log.back() != '\n') ++torn_logs;
      const auto complete_lines =
          static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));

      Result<Conversation> loaded = load_conversation(history.path(), id);
      ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
      const std::vector<llm::Message>& messages = loaded->messages;
      // A line cut exactly before its line feed is whole and loads too.
      ASSERT_GE(messages.size(), complete_lines);
      ASSERT_LE(messages.size(), complete_lines + 1);
      ASSERT_GE(messages.size(), stored);
      for (std::size_t n = 0; n < messages.size(); ++n) {
        ASSERT_EQ(messages[n], expected_message(n)) << "message " << n;
      }
      stored = messages.size();
    }

    ASSERT_TRUE(append_conversation_message(history.path(), id, numbered_message(stored)));
    Result<Conversation> loaded = load_conversation(history.path(), id);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    ASSERT_EQ(loaded->messages.size(), stored + 1);
    EXPECT_EQ(loaded->messages.back(), expected_message(stored));
    EXPECT_EQ(read_file(log_path).back(), '\n');
  }
  // The repair must actually have been exercised by real torn lines.
  EXPECT_GT(torn_logs, 0);
  RecordProperty("torn_logs", torn_logs);
}

}  // namespace
}  // namespace velmoran::store
