/*
 * Tests how long-term memory is opened from the settings and how prepare_embeddings embeds a query
 * while back-filling stored notes that have no vector. The first group builds a Config with six
 * providers of different kinds and URLs. It checks which embedder, top_k and database location
 * open_long_term_memory picks, and that bad memory settings fail as Config errors before any file
 * is made. The second group uses a fixture whose LongTermMemory wraps a store in a temporary
 * folder, an OpenAI embedder aimed at a LoopbackServer, and a RecordingClock. Each prepare call
 * sends the query first and then one page of notes in slices of 64, so tests queue the query's
 * answer ahead of the back-fill answers.
 */
#include "velmoran/rag/long_term_memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "rag/rag_test_support.h"

namespace velmoran::rag {
namespace {

using std::chrono::milliseconds;
using testing::input_counts;
using testing::Inspector;
using testing::LoopbackServer;
using testing::open_store;
using testing::openai_answer;
using testing::RecordingClock;
using testing::request_inputs;
using testing::ScriptedResponse;
using testing::TempDir;
using testing::test_client;

// --- Opening from the settings ----------------------------------------------

config::ProviderConfig provider_table(std::string api_base,
                                      std::optional<config::ProviderKind> kind = std::nullopt) {
  // The kind stays unset unless given, so for the anthropic entry the provider's type must be
  // worked out from the rest of the entry, as its test row shows.
  config::ProviderConfig table;
  table.kind = kind;
  table.api_base = std::move(api_base);
  table.default_model = "chat";
  return table;
}

// Six providers: three usable for embeddings (openai, local, gemini), two Anthropic ones
// (anthropic with no kind, claude with the kind set), and one with an ftp URL. Each rejection path
// has a provider to hit.
config::Config settings(std::optional<config::MemoryConfig> memory) {
  config::Config config;
  config.default_provider = "openai";
  config.providers.emplace("openai", provider_table("https://api.openai.com/v1"));
  config.providers.emplace("local", provider_table("http://127.0.0.1:11434/v1"));
  config.providers.emplace("gemini",
                           provider_table("https://generativelanguage.googleapis.com/v1beta"));
  config.providers.emplace("anthropic", provider_table("https://api.anthropic.com"));
  config.providers.emplace(
      "claude", provider_table("https://api.anthropic.com", config::ProviderKind::Anthropic));
  config.providers.emplace("ftp", provider_table("ftp://example.com"));
  config.memory = std::move(memory);
  return config;
}

config::MemoryConfig memory_table(std::optional<std::string> provider,
                                  std::optional<std::string> model) {
  config::MemoryConfig memory;
  memory.embedding_provider = std::move(provider);
  memory.embedding_model = std::move(model);
  return memory;
}

// With no memory table the memory opens keyword-only, with no embedder and top_k 5, and it creates
// memory.db in the data folder.
TEST(OpenLongTermMemory, WithoutMemorySettingsKeywordOnlyInTheDataFolder) {
  TempDir dir;
  auto memory = open_long_term_memory(settings(std::nullopt), dir.path());
  ASSERT_TRUE(memory.has_value()) << memory.error().to_string();
  EXPECT_EQ((*memory)->embedder(), nullptr);
  EXPECT_EQ((*memory)->top_k(), 5U);
  EXPECT_TRUE((*memory)->skipped_ids().empty());
  EXPECT_TRUE(std::filesystem::exists(dir / "memory.db"));
}

// A top_k of 0 falls back to 5, while 3 is kept as given.
TEST(OpenLongTermMemory, TopKZeroMeansFive) {
  for (std::uint64_t top_k : {std::uint64_t{0}, std::uint64_t{3}}) {
    SCOPED_TRACE(top_k);
    TempDir dir;
    config::MemoryConfig memory;
    memory.top_k = top_k;
    auto opened = open_long_term_memory(settings(memory), dir.path());
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ((*opened)->top_k(), top_k == 0 ? 5U : top_k);
  }
}

// The model name is padded with spaces and a tab that must be trimmed away. gemini gets a
// GeminiEmbedder, while local and openai both get an OpenAiEmbedder.
TEST(OpenLongTermMemory, EmbedderFollowsTheProvidersKindWithTheModelTrimmed) {
  struct Case {
    const char* provider;
    bool gemini;
  };
  for (const Case& row : {Case{"local", false}, Case{"openai", false}, Case{"gemini", true}}) {
    SCOPED_TRACE(row.provider);
    TempDir dir;
    auto memory =
        open_long_term_memory(settings(memory_table(row.provider, "  embed-model\t")), dir.path());
    ASSERT_TRUE(memory.has_value()) << memory.error().to_string();
    const EmbeddingProvider* embedder = (*memory)->embedder().get();
    ASSERT_NE(embedder, nullptr);
    EXPECT_EQ(embedder->model(), "embed-model");
    EXPECT_EQ(dynamic_cast<const GeminiEmbedder*>(embedder) != nullptr, row.gemini);
    EXPECT_EQ(dynamic_cast<const OpenAiEmbedder*>(embedder) != nullptr, !row.gemini);
  }
}

// Each row points db_path into a subfolder. Because neither that subfolder nor the default
// memory.db may exist afterwards, settings must be validated before anything is created.
TEST(OpenLongTermMemory, BadSettingsFailWithoutCreatingTheDatabase) {
  struct Case {
    const char* name;
    config::MemoryConfig memory;
    const char* message;
  };
  // The row order shows the order of the checks: a blank model is reported before the unknown
  // provider is looked up. The unknown-provider message lists the available providers
  // alphabetically, not in the order they were added.
  const Case cases[] = {
      {"model without provider", memory_table(std::nullopt, ""),
       "[memory] embedding_model is set but embedding_provider is not"},
      {"blank model, unknown provider", memory_table("nobody", "   "),
       "[memory] embedding_model is required when embedding_provider is set"},
      {"unknown provider", memory_table("nobody", "m"),
       "Provider 'nobody' not found in config. Available providers: anthropic, claude, ftp, "
       "gemini, local, openai"},
      {"anthropic by name", memory_table("anthropic", "m"),
       "[memory] embedding_provider 'anthropic' is an Anthropic provider, which has no embeddings "
       "API; use an OpenAI-compatible or Gemini provider"},
      {"anthropic by kind", memory_table("claude", "m"),
       "[memory] embedding_provider 'claude' is an Anthropic provider, which has no embeddings "
       "API; use an OpenAI-compatible or Gemini provider"},
      {"provider rule broken", memory_table("ftp", "m"),
       "Provider 'ftp' api_base 'ftp://example.com' must start with http:// or https://"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    config::MemoryConfig memory = row.memory;
    memory.db_path = dir / "sub/memory.db";
    auto opened = open_long_term_memory(settings(memory), dir.path());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), EngineError::Kind::Config);
    EXPECT_EQ(opened.error().to_string(), std::string("Config error: ") + row.message);
    EXPECT_FALSE(std::filesystem::exists(dir / "sub"));
    EXPECT_FALSE(std::filesystem::exists(dir / "memory.db"));
  }
}

// The working folder is restored straight after the call, before any ASSERT could return early and
// leave it changed. A relative db_path resolves against the working folder, not the data folder.
TEST(OpenLongTermMemory, RelativeDbPathIsTakenFromTheWorkingFolder) {
  TempDir work;
  TempDir data;
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(work.path());
  config::MemoryConfig memory;
  memory.db_path = "notes/agent.db";
  auto opened = open_long_term_memory(settings(memory), data.path());
  std::filesystem::current_path(saved);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(work / "notes/agent.db"));
  EXPECT_FALSE(std::filesystem::exists(data / "notes"));
}

// wrap_memory_store keeps the given store, adds no embedder and uses top_k 5. Without an embedder,
// embed_one returns no value.
TEST(WrapMemoryStore, KeywordOnlyWithTheDefaultTopK) {
  TempDir dir;
  auto store = open_store(dir / "memory.db");
  auto memory = wrap_memory_store(store);
  EXPECT_EQ(memory->store(), store);
  EXPECT_EQ(memory->embedder(), nullptr);
  EXPECT_EQ(memory->top_k(), 5U);
  EXPECT_TRUE(memory->skipped_ids().empty());
  EXPECT_EQ(embed_one(*memory, "anything", CancellationToken()), std::nullopt);
}

// --- Preparation and back-fill ----------------------------------------------

class PrepareEmbeddings : public ::testing::Test {
 protected:
  // Members are initialised in declaration order: dir_, server_ and clock_ come first, so the
  // store path, the embedder's URL and the memory's clock all refer to live objects. Passing
  // clock_ lets back-off waits during back-fill be recorded.
  PrepareEmbeddings()
      : store_(open_store(dir_ / "memory.db")),
        embedder_(
            std::make_shared<OpenAiEmbedder>(server_.url("/v1"), "", "embed-1", test_client())),
        memory_(std::make_shared<LongTermMemory>(store_, embedder_, 5, clock_)) {}

  // Notes "note 0" … without vectors, written in one transaction (a
  // transaction per note would spend the test's time on disk syncs).
  std::vector<std::int64_t> add_notes(std::size_t count) {
    // Assumes ids continue from the current count, so the first new id is notes + 1. This holds
    // only while the stored ids run from 1 with no gaps, as they do in these tests.
    const std::int64_t first = store_->memory_stats()->notes + 1;
    // Bounding the recursion at count - 1 gives i from 0 to count - 1. For a count of 300 the
    // contents run from note 0 to note 299.
    Inspector(dir_ / "memory.db")
        .run("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
             std::to_string(count) +
             " - 1) INSERT INTO memories (content, created_at) "
             "SELECT 'note ' || i, '2025-01-01T00:00:00+00:00' FROM n");
    std::vector<std::int64_t> ids;
    for (std::size_t index = 0; index < count; ++index) {
      ids.push_back(first + static_cast<std::int64_t>(index));
    }
    return ids;
  }

  Result<Embedding> prepare(std::string_view text = "the query") {
    return prepare_embeddings(*memory_, *embedder_, text, CancellationToken());
  }

  // Counts every note still without a vector, skipped ones included, as the skip tests' totals
  // show.
  std::uint64_t unembedded() { return *store_->count_unembedded_memories(); }

  TempDir dir_;
  LoopbackServer server_;
  RecordingClock clock_;
  std::shared_ptr<MemoryStore> store_;
  std::shared_ptr<OpenAiEmbedder> embedder_;
  std::shared_ptr<LongTermMemory> memory_;
};

// Every note already has a vector, so the only request is the query itself, as a single input.
TEST_F(PrepareEmbeddings, StoreWithEveryVectorOnlyEmbedsTheText) {
  ASSERT_TRUE(store_->ensure_embedding_space("embed-1", 3).has_value());
  store_->insert_memory("has one", std::vector<float>{1, 0, 0}).value();
  server_.push(openai_answer(1));
  auto vector = prepare();
  ASSERT_TRUE(vector.has_value()) << vector.error().to_string();
  EXPECT_EQ(*vector, testing::distinct_vectors(1, 3)[0]);
  EXPECT_EQ(input_counts(server_), std::vector<std::size_t>{1});
  EXPECT_EQ(request_inputs(server_, 0), std::vector<std::string>{"the query"});
}

// With 300 notes the first call sends the query (1), then a page of 256 as four slices of 64, from
// note 0 to note 255, which leaves 44. The first stored vector also records the model and width 3
// in meta.
TEST_F(PrepareEmbeddings, BackfillsAPageOf256LowestIdsPerCall) {
  const auto ids = add_notes(300);
  server_.push(openai_answer(1));
  for (int chunk = 0; chunk < 4; ++chunk)
    server_.push(openai_answer(64, 3, chunk * 64));
  ASSERT_TRUE(prepare().has_value());
  EXPECT_EQ(input_counts(server_), (std::vector<std::size_t>{1, 64, 64, 64, 64}));
  EXPECT_EQ(request_inputs(server_, 1).front(), "note 0");
  EXPECT_EQ(request_inputs(server_, 4).back(), "note 255");
  EXPECT_EQ(unembedded(), 44U);
  EXPECT_EQ(store_->list_unembedded_memories(1)->front().id, ids[256]);
  Inspector inspect(dir_ / "memory.db");
  EXPECT_EQ(inspect.meta("model"), "embed-1");
  EXPECT_EQ(inspect.meta("dimensions"), "3");

  // The second call sends the query, then the remaining 44 in a single slice.
  server_.push(openai_answer(1));
  server_.push(openai_answer(44));
  ASSERT_TRUE(prepare().has_value());
  EXPECT_EQ(input_counts(server_), (std::vector<std::size_t>{1, 64, 64, 64, 64, 1, 44}));
  EXPECT_EQ(unembedded(), 0U);

  // Nothing is left to back-fill, so only the query goes out: eight requests in all.
  server_.push(openai_answer(1));
  ASSERT_TRUE(prepare().has_value());
  EXPECT_EQ(server_.requests().size(), 8U);
}

// With the first three notes skipped, the page starts at note 3 and ends at note 258. Skipped
// notes free room in the page rather than shrinking it, and 303 - 256 = 47 stay unembedded.
TEST_F(PrepareEmbeddings, SkippedNotesLeaveRoomForOthers) {
  const auto ids = add_notes(303);
  for (std::size_t index = 0; index < 3; ++index)
    memory_->skip(ids[index]);
  server_.push(openai_answer(1));
  for (int chunk = 0; chunk < 4; ++chunk)
    server_.push(openai_answer(64));
  ASSERT_TRUE(prepare().has_value());
  EXPECT_EQ(input_counts(server_), (std::vector<std::size_t>{1, 64, 64, 64, 64}));
  EXPECT_EQ(request_inputs(server_, 1).front(), "note 3");
  EXPECT_EQ(request_inputs(server_, 4).back(), "note 258");
  // The three skipped and the 44 beyond the page.
  EXPECT_EQ(unembedded(), 47U);
}

// A batch of 64 refused with a final 400 is sent again one note at a time: the query, the batch
// and 64 singles, 66 requests. Only the note refused on its own (index 17) joins the skip set. The
// other 63 are stored, leaving one unembedded.
TEST_F(PrepareEmbeddings, RefusedNoteInABatchJoinsTheSkipSetAndTheRestAreStored) {
  const auto ids = add_notes(64);
  server_.push(openai_answer(1));
  server_.push(ScriptedResponse::text(400, "input 17 is too long"));
  for (std::size_t index = 0; index < 64; ++index) {
    server_.push(index == 17 ? ScriptedResponse::text(400, "too long") : openai_answer(1));
  }
  ASSERT_TRUE(prepare().has_value());
  std::vector<std::size_t> expected = {1, 64};
  // resize pads {1, 64} with ones up to 66 entries.
  expected.resize(66, 1);
  EXPECT_EQ(input_counts(server_), expected);
  EXPECT_EQ(memory_->skipped_ids(), std::set<std::int64_t>{ids[17]});
  EXPECT_EQ(unembedded(), 1U);
  EXPECT_EQ(store_->list_unembedded_memories(5)->front().id, ids[17]);

  // The refused note is never sent again.
  server_.push(openai_answer(1));
  // Only the query is sent, so the total moves from 66 to 67: the skipped note stays out of later
  // back-fills.
  ASSERT_TRUE(prepare().has_value());
  EXPECT_EQ(server_.requests().size(), 67U);
}

// The batch is refused and then each note is refused alone, so all three are skipped and none is
// stored. The call still succeeds because the query's own vector came back.
TEST_F(PrepareEmbeddings, EveryNoteRefusedOnItsOwnIsSkippedAndNothingStored) {
  const auto ids = add_notes(3);
  server_.push(openai_answer(1));
  server_.push(ScriptedResponse::text(400, "no"));
  for (int index = 0; index < 3; ++index)
    server_.push(ScriptedResponse::text(400, "no"));
  ASSERT_TRUE(prepare().has_value());
  EXPECT_EQ(memory_->skipped_ids(), std::set<std::int64_t>(ids.begin(), ids.end()));
  EXPECT_EQ(unembedded(), 3U);
}

// With 128 notes the first slice of 64 is stored. The second meets 503 three times, waiting 500
// then 1000 ms, and the back-fill stops. The first slice stays stored, the query's vector is still
// returned, and a transient failure skips nothing.
TEST_F(PrepareEmbeddings, TransientFailureOfALaterChunkKeepsWhatWasStored) {
  add_notes(128);
  server_.push(openai_answer(1));
  server_.push(openai_answer(64));
  for (int attempt = 0; attempt < 3; ++attempt)
    server_.push(ScriptedResponse::text(503, "busy"));
  auto vector = prepare();
  ASSERT_TRUE(vector.has_value());
  EXPECT_EQ(unembedded(), 64U);
  EXPECT_TRUE(memory_->skipped_ids().empty());
  EXPECT_EQ(input_counts(server_), (std::vector<std::size_t>{1, 64, 64, 64, 64}));
  EXPECT_EQ(clock_.sleeps(), (std::vector<milliseconds>{milliseconds(500), milliseconds(1000)}));
}

// With four notes the batch gets a final 400, so notes go one by one. The first is stored, the
// second meets 429 three times, and the back-fill stops with three unembedded and none skipped.
// Requests: query, batch, one single success, three attempts, six in all.
TEST_F(PrepareEmbeddings, TransientFailureOfASingleNoteStoresTheOnesBeforeIt) {
  add_notes(4);
  server_.push(openai_answer(1));
  server_.push(ScriptedResponse::text(400, "one bad apple"));
  server_.push(openai_answer(1));
  for (int attempt = 0; attempt < 3; ++attempt)
    server_.push(ScriptedResponse::text(429, "later"));
  ASSERT_TRUE(prepare().has_value());
  EXPECT_EQ(unembedded(), 3U);
  EXPECT_TRUE(memory_->skipped_ids().empty());
  EXPECT_EQ(server_.requests().size(), 6U);
}

// The vector table was built for embed-0. A query embedded with embed-1 makes the store rebuild
// it, and the same call re-embeds all three notes in a single slice.
TEST_F(PrepareEmbeddings, NewModelRebuildsTheTableAndTheSameCallRefillsIt) {
  ASSERT_TRUE(store_->ensure_embedding_space("embed-0", 3).has_value());
  for (int index = 0; index < 3; ++index) {
    store_->insert_memory("old " + std::to_string(index), std::vector<float>{1, 0, 0}).value();
  }
  server_.push(openai_answer(1));
  server_.push(openai_answer(3));
  ASSERT_TRUE(prepare().has_value());
  EXPECT_EQ(input_counts(server_), (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(unembedded(), 0U);
  EXPECT_EQ(Inspector(dir_ / "memory.db").meta("model"), "embed-1");
}

// A final 401 on the query returns the error before anything else happens: no vector table, no
// meta rows, no back-fill request. The skip set, which holds an id matching no note, is left as it
// was.
TEST_F(PrepareEmbeddings, TextThatCannotBeEmbeddedTouchesNothing) {
  add_notes(2);
  memory_->skip(99);
  server_.push(ScriptedResponse::text(401, "bad key"));
  auto vector = prepare();
  ASSERT_FALSE(vector.has_value());
  EXPECT_EQ(vector.error().http_status()->status, 401);
  EXPECT_EQ(server_.requests().size(), 1U);
  Inspector inspect(dir_ / "memory.db");
  EXPECT_FALSE(inspect.has_vector_table());
  EXPECT_EQ(inspect.number("SELECT count(*) FROM meta"), 0);
  EXPECT_EQ(memory_->skipped_ids(), std::set<std::int64_t>{99});
}

// A zero-length vector is rejected with kEmptyVector when the embedding space is set up, so no
// back-fill request follows.
TEST_F(PrepareEmbeddings, EmptyVectorFailsTheEnsureStepWithoutBackfill) {
  add_notes(2);
  server_.push(ScriptedResponse::text(200, R"({"data":[{"index":0,"embedding":[]}]})"));
  auto vector = prepare();
  ASSERT_FALSE(vector.has_value());
  EXPECT_EQ(vector.error().kind(), EngineError::Kind::Api);
  EXPECT_EQ(vector.error().message(), kEmptyVector);
  EXPECT_EQ(server_.requests().size(), 1U);
}

// Back-fill errors never reach the caller; the query's vector is still returned. Here the listing
// fails because the notes' table has been renamed away, so only the query is sent. The rename is
// undone before the second part.
TEST_F(PrepareEmbeddings, BackfillFailuresStayHidden) {
  // Listing fails: the notes' table is gone.
  {
    ASSERT_TRUE(store_->ensure_embedding_space("embed-1", 3).has_value());
    Inspector inspect(dir_ / "memory.db");
    inspect.run("ALTER TABLE memories RENAME TO gone");
    server_.push(openai_answer(1));
    auto vector = prepare();
    ASSERT_TRUE(vector.has_value()) << vector.error().to_string();
    EXPECT_EQ(server_.requests().size(), 1U);
    inspect.run("ALTER TABLE gone RENAME TO memories");
  }
  // Storing fails: the service answers the back-fill with vectors of another
  // width than the table's.
  add_notes(2);
  server_.push(openai_answer(1));
  server_.push(openai_answer(2, 4));
  auto vector = prepare();
  ASSERT_TRUE(vector.has_value()) << vector.error().to_string();
  EXPECT_EQ(vector->size(), 3U);
  EXPECT_EQ(unembedded(), 2U);
  EXPECT_TRUE(memory_->skipped_ids().empty());
}

// A token cancelled before the call makes it fail without creating a vector table or skipping any
// note.
TEST_F(PrepareEmbeddings, CancelledCallLeavesTheSkipSetAlone) {
  add_notes(2);
  CancellationToken token;
  token.cancel();
  auto vector = prepare_embeddings(*memory_, *embedder_, "query", token);
  ASSERT_FALSE(vector.has_value());
  EXPECT_TRUE(memory_->skipped_ids().empty());
  EXPECT_FALSE(Inspector(dir_ / "memory.db").has_vector_table());
}

// embed_one turns any embedding failure, here a final 400, into no value, and returns the vector
// when embedding succeeds.
TEST_F(PrepareEmbeddings, EmbedOneGivesNothingWhenEmbeddingFails) {
  server_.push(ScriptedResponse::text(400, "no"));
  EXPECT_EQ(embed_one(*memory_, "text", CancellationToken()), std::nullopt);
  server_.push(openai_answer(1));
  EXPECT_EQ(embed_one(*memory_, "text", CancellationToken()), testing::distinct_vectors(1, 3)[0]);
}

}  // namespace
}  // namespace velmoran::rag
