/*
 * Tests the ACP session helpers: the mode list, the model and effort config options, resolving a
 * requested working folder, parsing raw tool input, marking thinking chunks and pruning sessions.
 * The pruning fixture builds session entries with a chosen last-used time. For a running session
 * it also holds a turn permit.
 */
#include "velmoran/acp/session_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/store_test_support.h"
#include "velmoran/base/json.h"

namespace velmoran::acp {
namespace {

using json::Json;
using store::testing::TempDir;

// "code" is the current mode unless the flag is true, in which case "architect" is; both modes are
// always listed, code first.
TEST(SessionModeState, ListsBothModesInOrder) {
  EXPECT_EQ(
      json::to_compact(session_mode_state(false)),
      R"({"currentModeId":"code","availableModes":[)"
      R"({"id":"code","name":"Code","description":"Full tool access; tool calls request permission."},)"
      R"({"id":"architect","name":"Architect","description":"Read-only: inspects and plans without editing or executing."}]})");
  EXPECT_EQ(session_mode_state(true)["currentModeId"], "architect");
}

// Model options are ordered by provider name (alpha before zeta), with one entry per model per
// provider, so "shared" appears twice. A provider with no models adds nothing. The current value
// echoes the given model even when no provider lists it. The effort option always offers the same
// four levels.
TEST(SessionConfigOptions, OneModelOptionPerModelPerProviderAndFourEfforts) {
  config::Config config;
  config.providers["zeta"].models = {"shared"};
  config.providers["alpha"].models = {"a1", "shared"};
  config.providers["empty"].models = {};
  Json options = session_config_options(config, "not-listed", config::Effort::Medium);
  EXPECT_EQ(
      json::to_compact(options[0]),
      R"({"id":"model","name":"Model","type":"select","currentValue":"not-listed","options":[)"
      R"({"value":"a1","name":"a1","_meta":{"provider":"alpha"}},)"
      R"({"value":"shared","name":"shared","_meta":{"provider":"alpha"}},)"
      R"({"value":"shared","name":"shared","_meta":{"provider":"zeta"}}],"category":"model"})");
  EXPECT_EQ(
      json::to_compact(options[1]),
      R"({"id":"effort","name":"Effort","type":"select","currentValue":"medium","options":[)"
      R"({"value":"default","name":"Default","description":"The provider's own default; no effort parameters sent."},)"
      R"({"value":"low","name":"Low"},{"value":"medium","name":"Medium"},{"value":"high","name":"High"}],)"
      R"("category":"thought_level"})");
}

// A requested folder is kept, in canonical form, only if it exists, is a directory and lies within
// the work folder. Otherwise the work path comes back exactly as given. "workshop" shares a text
// prefix with "work" but is still rejected, so containment is judged by whole path parts.
TEST(ResolveSessionCwd, KeepsOnlyExistingFoldersInsideTheWorkFolder) {
  TempDir root;
  const auto work = root / "work";
  std::filesystem::create_directories(work / "sub");
  std::filesystem::create_directories(root / "workshop");
  store::testing::write_file(work / "file.txt", "x");
  const auto canonical_work = std::filesystem::canonical(work);
  struct Case {
    std::string name;
    std::filesystem::path requested;
    std::filesystem::path expected;
  };
  const std::vector<Case> cases = {
      {"inside", work / "sub", canonical_work / "sub"},
      {"equal", work, canonical_work},
      {"sibling sharing a prefix", root / "workshop", work},
      {"outside", root.path(), work},
      {"missing", work / "missing", work},
      {"a file", work / "file.txt", work},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(resolve_session_cwd(row.requested, work), row.expected);
  }
}

// Any valid JSON counts, arrays included; only unparseable text gives nothing.
TEST(ToolCallRawInput, ParsesJsonOrGivesNothing) {
  EXPECT_EQ(*tool_call_raw_input(R"({"a":1})"), Json::parse(R"({"a":1})"));
  EXPECT_EQ(*tool_call_raw_input("[1,2]"), Json::parse("[1,2]"));
  EXPECT_FALSE(tool_call_raw_input(R"({"a":)").has_value());
}

TEST(ThinkingChunkUpdate, PutsTheMarkerOnTheContent) {
  EXPECT_EQ(json::to_compact(thinking_chunk_update("hmm")),
            R"({"type":"text","text":"hmm","_meta":{"kind":"thinking"}})");
}

class PruneSessionsTest : public ::testing::Test {
 protected:
  void add(const std::string& id, SteadyTime last_used, bool running = false) {
    runtime::SessionEntry entry =
        runtime::new_session_entry(Uuid::new_v4(), {}, nullptr, "/", "/", {});
    entry.id = id;
    entry.last_used = last_used;
    // The permit is stored so the turn lock stays held for the rest of the test, which is what
    // marks the session as running.
    if (running) permits_.push_back(*runtime::TurnLock::try_acquire(entry.turn_lock));
    sessions_.insert_or_assign(id, std::move(entry));
  }
  runtime::SessionTable::Map sessions_;
  std::vector<runtime::TurnPermit> permits_;
  // Places `now_` a year after the clock's zero point, leaving room for the times these tests
  // subtract from it.
  const SteadyTime now_ = SteadyTime() + std::chrono::hours(24 * 365);
};

// A session idle for exactly the limit is kept, while one nanosecond more expires it. A running
// session survives twice the limit, and a last-used time after `now_` is kept.
TEST_F(PruneSessionsTest, ExpiresOnlyPastTheIdleLimitAndNeverARunningSession) {
  add("exact", now_ - kSessionIdleLimit);
  add("past", now_ - kSessionIdleLimit - std::chrono::nanoseconds(1));
  add("running", now_ - kSessionIdleLimit * 2, true);
  add("future", now_ + std::chrono::seconds(5));
  prune_sessions(sessions_, now_);
  EXPECT_TRUE(sessions_.contains("exact"));
  EXPECT_FALSE(sessions_.contains("past"));
  EXPECT_TRUE(sessions_.contains("running"));
  EXPECT_TRUE(sessions_.contains("future"));
}

// The cap is 512 sessions. Idle sessions are dropped, oldest first, until the table fits or no
// idle ones remain. Running sessions never count as removable, so 600 running stay 600, and 512
// running plus one idle lose that idle one.
TEST_F(PruneSessionsTest, CapRemovesTheLeastRecentlyUsedIdleSessions) {
  struct Case {
    std::string name;
    std::size_t idle;
    std::size_t running;
    std::size_t expected_size;
  };
  const std::vector<Case> cases = {
      {"513 idle", 513, 0, 512},
      {"600 with 100 running", 500, 100, 512},
      {"512 running and one idle", 1, 512, 512},
      {"600 running", 0, 600, 600},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    sessions_.clear();
    permits_.clear();
    for (std::size_t idx = 0; idx < row.idle; ++idx) {
      // Index 0 is the oldest (1000 s ago) and later indices are newer, so the pruned sessions are
      // exactly the lowest indices.
      add("idle-" + std::to_string(idx), now_ - std::chrono::seconds(1000 - idx));
    }
    for (std::size_t idx = 0; idx < row.running; ++idx) {
      add("run-" + std::to_string(idx), now_ - std::chrono::seconds(2000), true);
    }
    prune_sessions(sessions_, now_);
    EXPECT_EQ(sessions_.size(), row.expected_size);
    // With 500 idle and 100 running, 600 − 512 = 88 are removed, so idle-0 through idle-87 must be
    // gone.
    const std::size_t removed = row.idle + row.running - sessions_.size();
    for (std::size_t idx = 0; idx < row.idle; ++idx) {
      EXPECT_EQ(sessions_.contains("idle-" + std::to_string(idx)), idx >= removed) << idx;
    }
  }
}

}  // namespace
}  // namespace velmoran::acp
