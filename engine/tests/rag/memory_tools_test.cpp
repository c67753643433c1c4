/*
 * Tests for the memory tools (remember, search_memory, edit_memory, forget), each run through
 * `execute` against a fresh memory store in a temporary folder. When an embedder is wanted, it
 * talks to a loopback server, and each embedding call consumes one response queued with `push`.
 * That means a test must push its answers before the call that uses them. Results are compared as
 * the exact text handed back to the model. Store effects are checked either through `store_` or
 * through a second raw `Inspector` connection to the same database file.
 */
#include "velmoran/rag/memory_tools.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "rag/rag_test_support.h"
#include "velmoran/tools/executors.h"

namespace velmoran::rag {
namespace {

using testing::Inspector;
using testing::LoopbackServer;
using testing::open_store;
using testing::openai_answer;
using testing::openai_body;
using testing::RecordingClock;
using testing::ScriptedResponse;
using testing::TempDir;
using testing::test_client;

// Each call gets a fresh context with a client filesystem that does nothing. A test that needs a
// cancelled token copies this one and cancels it, as CancelledCallStoresNothing does.
tools::ToolContext context() {
  tools::ToolContext ctx;
  ctx.client_fs = std::make_shared<tools::NoClientFs>();
  return ctx;
}

// Compact serialisation makes each expected definition one exact string, so key order and every
// character of the descriptions are compared.
std::string definition_json(const tools::Tool& tool) {
  return json::to_compact(tools::tool_definition_json(tool.definition()));
}

// A memory over a fresh store, with an OpenAI-style embedder on the loopback
// server when `with_embedder` is set.
class MemoryTools : public ::testing::Test {
 protected:
  // Every memory built in one test shares `store_` and `clock_`, so notes inserted through one
  // memory are visible to all the others. Without an embedder the memory is keyword-only. `top_k`
  // is the default a search uses when its arguments give none; with the default of 5, a search
  // with `"top_k": null` returns 5 hits.
  std::shared_ptr<LongTermMemory> memory(bool with_embedder, std::uint64_t top_k = 5) {
    std::shared_ptr<const EmbeddingProvider> embedder;
    if (with_embedder) {
      embedder = std::make_shared<OpenAiEmbedder>(server_.url("/v1"), "", "embed-1", test_client());
    }
    return std::make_shared<LongTermMemory>(store_, embedder, top_k, clock_);
  }

  // Returns the raw Result, so a failure here is not itself a test failure; callers check the
  // error kind and text.
  Result<std::string> run(const tools::Tool& tool, std::string_view arguments) {
    return tool.execute(arguments, context());
  }

  // A failed call is recorded with its arguments and error. It returns an empty string rather than
  // dereferencing, so the caller's comparison also fails instead of crashing.
  std::string ok_text(const tools::Tool& tool, std::string_view arguments) {
    auto result = run(tool, arguments);
    EXPECT_TRUE(result.has_value()) << arguments << ": " << result.error().to_string();
    return result.has_value() ? *result : std::string();
  }

  TempDir dir_;
  LoopbackServer server_;
  RecordingClock clock_;
  // Members initialise in declaration order, so `dir_` must stay above `store_`, whose initialiser
  // uses its path.
  std::shared_ptr<MemoryStore> store_ = open_store(dir_ / "memory.db");
};

// --- Definitions and registration -------------------------------------------

TEST_F(MemoryTools, DefinitionsAreExact) {
  // Without an embedder, only search_memory's description changes, from the semantic wording to
  // the keyword wording; the other three descriptions are the same either way.
  auto keyword_only = memory(false);
  EXPECT_EQ(
      definition_json(RememberTool(keyword_only)),
      R"~({"type":"function","function":{"name":"remember","description":"Save a fact, preference, )~"
      R"~(decision, or piece of context to long-term memory so it can be recalled in future sessions )~"
      R"~(with `search_memory`. Use it when the user asks you to remember something, or states )~"
      R"~(something clearly worth keeping. Write one self-contained note per call, in plain prose, )~"
      R"~(including enough context to make sense on its own.","parameters":{"type":"object",)~"
      R"~("properties":{"content":{"type":"string","description":"The note to remember (max 4000 )~"
      R"~(characters)"}},"required":["content"]}}})~");
  EXPECT_EQ(
      definition_json(EditMemoryTool(keyword_only)),
      R"~({"type":"function","function":{"name":"edit_memory","description":"Replace the content of )~"
      R"~(an existing note in long-term memory by its id (the `#N` shown by `search_memory` or )~"
      R"~(returned by `remember`). Use it when a stored fact or preference has changed rather than )~"
      R"~(`forget`-ing it and `remember`-ing a new one. Search first if you don't know the id.",)~"
      R"~("parameters":{"type":"object","properties":{"id":{"type":"integer","description":"Id of )~"
      R"~(the memory to edit"},"content":{"type":"string","description":"The note's new content )~"
      R"~((max 4000 characters)"}},"required":["id","content"]}}})~");
  EXPECT_EQ(
      definition_json(ForgetTool(keyword_only)),
      R"~({"type":"function","function":{"name":"forget","description":"Permanently delete a note )~"
      R"~(from long-term memory by its id (the `#N` shown by `search_memory` or returned by )~"
      R"~(`remember`). Use it when the user asks you to forget something or when a note is )~"
      R"~(outdated and being replaced. Search first if you don't know the id.","parameters":{)~"
      R"~("type":"object","properties":{"id":{"type":"integer","description":"Id of the memory to )~"
      R"~(delete"}},"required":["id"]}}})~");
  // The two search descriptions share this start and the end below, and differ only in the one
  // sentence placed between them.
  const std::string search_start =
      R"~({"type":"function","function":{"name":"search_memory","description":"Search notes )~"
      R"~(previously saved with `remember`. Use it when the user refers to something from an )~"
      R"~(earlier session, asks what you remember, or when a stored preference or decision would )~"
      R"~(change your answer. Returns the most relevant notes with their id and date. )~";
  const std::string search_end =
      R"~(","parameters":{"type":"object","properties":{"query":{"type":"string","description":)~"
      R"~("What to recall"},"top_k":{"type":"integer","description":"Number of notes to return )~"
      R"~((default from config, max 20)","minimum":1,"maximum":20}},"required":["query"]}}})~";
  EXPECT_EQ(
      definition_json(SearchMemoryTool(keyword_only)),
      search_start +
          "Search is keyword-based: use the distinctive words the note is likely to contain." +
          search_end);
  EXPECT_EQ(definition_json(SearchMemoryTool(memory(true))),
            search_start +
                "Search is semantic: describe what you're looking for in natural language." +
                search_end);
}

// Checks the registration order and the traits of each tool.
TEST_F(MemoryTools, RegisteredInOrderAndOnlySearchIsReadOnly) {
  tools::ToolRegistry registry;
  register_memory_tools(registry, memory(false));
  ASSERT_EQ(registry.size(), 4U);
  struct Case {
    const char* name;
    tools::ToolTraits traits;
  };
  // Rows follow registration order. Per the test name, the first flag marks a read-only tool, and
  // it is set only for search_memory.
  const Case cases[] = {
      {"remember", {false, false, tools::ToolKind::Think}},
      {"search_memory", {true, false, tools::ToolKind::Search}},
      {"edit_memory", {false, false, tools::ToolKind::Edit}},
      {"forget", {false, false, tools::ToolKind::Delete}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(registry.traits(row.name), row.traits);
  }
}

// --- remember ---------------------------------------------------------------

TEST_F(MemoryTools, RememberStoresTheTrimmedText) {
  RememberTool remember(memory(false));
  // Surrounding whitespace is trimmed before storing, and ids in a fresh store start at 1.
  EXPECT_EQ(ok_text(remember, R"({"content": "  likes green tea  "})"), "Remembered as memory #1.");
  // With no embedder the note has no vector, so listing unembedded notes is a way to read back its
  // stored text.
  EXPECT_EQ(store_->list_unembedded_memories(5)->front().content, "likes green tea");
  // An unknown key is ignored; the array form is a record too.
  EXPECT_EQ(ok_text(remember, R"({"content": "second", "tags": ["x"]})"),
            "Remembered as memory #2.");
  // The array form fills the record's fields by position; RememberArgs has exactly one.
  EXPECT_EQ(ok_text(remember, R"(["third"])"), "Remembered as memory #3.");
}

// The 4000 limit counts characters, not bytes. 4000 three-byte euro signs are 12000 bytes and are
// accepted, while 4001 ASCII letters are refused. The refusal is a ToolExecution error, not a
// Parse error, and the note count stays at 2.
TEST_F(MemoryTools, NoteLengthIsCountedInCharacters) {
  RememberTool remember(memory(false));
  const std::string ascii(4000, 'a');
  EXPECT_EQ(ok_text(remember, R"({"content": ")" + ascii + R"("})"), "Remembered as memory #1.");
  std::string wide;
  for (int index = 0; index < 4000; ++index)
    wide += "\xE2\x82\xAC";  // the euro sign
  EXPECT_EQ(ok_text(remember, R"({"content": ")" + wide + R"("})"), "Remembered as memory #2.");
  auto refused = run(remember, R"({"content": ")" + ascii + R"(b"})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::ToolExecution);
  EXPECT_EQ(refused.error().to_string(),
            "Tool execution error: note is longer than 4000 characters; split it into smaller "
            "notes");
  EXPECT_EQ(store_->memory_stats()->notes, 2U);
}

// Every malformed argument yields a Parse error whose text is the fixed prefix followed by the
// reason in the row.
TEST_F(MemoryTools, ArgumentsThatAreNotTheRecordFailWithParse) {
  auto keyword_only = memory(false);
  const RememberTool remember(keyword_only);
  const EditMemoryTool edit(keyword_only);
  const ForgetTool forget(keyword_only);
  const SearchMemoryTool search(keyword_only);
  struct Case {
    const char* name;
    const tools::Tool* tool;
    std::string arguments;
    std::string reason;
  };
  // The cases include several rejections. An integral float such as 2.0 is not taken as an i64.
  // 9223372036854775808 is one above the i64 maximum. A repeated key is rejected. The array form
  // of search needs both of its fields, including `top_k`.
  const Case cases[] = {
      {"blank content", &remember, R"({"content": " \n\t "})",
       "expected non-empty text, got an empty string"},
      {"empty object", &remember, "{}", "missing field `content`"},
      {"number for content", &remember, R"({"content": 5})",
       "invalid type: integer `5`, expected a string"},
      {"content twice", &remember, R"({"content": "a", "content": "b"})",
       "duplicate field `content`"},
      {"empty array", &remember, "[]",
       "invalid length 0, expected struct RememberArgs with 1 element"},
      {"neither object nor array", &remember, "\"a\"",
       "invalid type: string \"a\", expected struct RememberArgs"},
      {"no text at all", &remember, "", "EOF while parsing a value at line 1 column 0"},
      {"text after the object", &remember, R"({"content": "a"} x)",
       "trailing characters at line 1 column 18"},
      {"short edit array", &edit, "[1]",
       "invalid length 1, expected struct EditMemoryArgs with 2 elements"},
      {"fractional id", &edit, R"({"id": 1.5, "content": "x"})",
       "invalid type: floating point `1.5`, expected i64"},
      {"id written as 2.0", &edit, R"({"id": 2.0, "content": "x"})",
       "invalid type: floating point `2.0`, expected i64"},
      {"id beyond 64 bits", &forget, R"({"id": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"id as a string", &forget, R"({"id": "1"})", "invalid type: string \"1\", expected i64"},
      {"short forget array", &forget, "[]",
       "invalid length 0, expected struct ForgetArgs with 1 element"},
      {"blank query", &search, R"({"query": "   "})",
       "expected non-empty text, got an empty string"},
      {"negative top_k", &search, R"({"query": "a", "top_k": -1})",
       "invalid value: integer `-1`, expected u64"},
      {"short search array", &search, R"(["a"])",
       "invalid length 1, expected struct SearchMemoryArgs with 2 elements"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto result = run(*row.tool, row.arguments);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), EngineError::Kind::Parse);
    EXPECT_EQ(result.error().to_string(), "Parse error: failed to parse arguments: " + row.reason);
  }
  // Parsing fails before any work is done: nothing reaches the store and no embedding request is
  // sent.
  EXPECT_EQ(store_->memory_stats()->notes, 0U);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(MemoryTools, RememberWithAWorkingEmbedderStoresTheVector) {
  RememberTool remember(memory(true));
  // One queued vector answers the single embedding request made for the new note.
  server_.push(openai_answer(1));
  EXPECT_EQ(ok_text(remember, R"({"content": "embedded"})"), "Remembered as memory #1.");
  // Zero unembedded notes shows the vector was stored along with the text.
  EXPECT_EQ(*store_->count_unembedded_memories(), 0U);
}

// A 400 from the embedding service does not fail the call. The note is stored without a vector and
// can still be found by keyword.
TEST_F(MemoryTools, RememberWhileTheServiceFailsStoresWithoutVector) {
  RememberTool remember(memory(true));
  server_.push(ScriptedResponse::text(400, "bad model"));
  EXPECT_EQ(ok_text(remember, R"({"content": "kept anyway"})"), "Remembered as memory #1.");
  EXPECT_EQ(*store_->count_unembedded_memories(), 1U);
  EXPECT_EQ(store_->keyword_search("anyway", 5, false)->size(), 1U);
}

// --- edit_memory and forget -------------------------------------------------

TEST_F(MemoryTools, EditKeepsIdAndCreationTimeAndReplacesTheText) {
  auto keyword_only = memory(false);
  const auto original = *store_->insert_memory("drinks coffee", std::nullopt);
  EditMemoryTool edit(keyword_only);
  EXPECT_EQ(ok_text(edit, R"({"id": 1, "content": " drinks tea "})"), "Updated memory #1.");
  const auto listed = store_->list_unembedded_memories(5)->front();
  EXPECT_EQ(listed, (MemoryRecord{original.id, "drinks tea", original.created_at}));
  EXPECT_TRUE(store_->keyword_search("coffee", 5, false)->empty());
  EXPECT_EQ(store_->keyword_search("tea", 5, false)->size(), 1U);
}

// A missing id is reported as ordinary text rather than an error. Even so, the new text is still
// sent for embedding (one request) and the id is taken off the skip list. A negative id is
// reported the same way.
TEST_F(MemoryTools, EditOfAMissingIdStillEmbedsAndUnskips) {
  auto embedded = memory(true);
  embedded->skip(42);
  EditMemoryTool edit(embedded);
  server_.push(openai_answer(1));
  EXPECT_EQ(ok_text(edit, R"({"id": 42, "content": "nothing here"})"),
            "No memory #42 exists; nothing to edit.");
  EXPECT_EQ(server_.requests().size(), 1U);
  EXPECT_TRUE(embedded->skipped_ids().empty());
  EXPECT_EQ(ok_text(EditMemoryTool(memory(false)), R"({"id": -3, "content": "x"})"),
            "No memory #-3 exists; nothing to edit.");
}

// Editing a note the back-fill had skipped removes it from the skip list. By the end the note has
// a vector.
TEST_F(MemoryTools, EditOfASkippedNoteGivesItAVector) {
  auto embedded = memory(true);
  const auto note = *store_->insert_memory("unembeddable text", std::nullopt);
  embedded->skip(note.id);
  EditMemoryTool edit(embedded);
  // The new text, then the back-fill, which finds the note eligible again.
  server_.push(openai_answer(1));
  // The second answer serves the back-fill. Its request, at index 1, carries the text the note
  // held before the edit.
  server_.push(openai_answer(1));
  EXPECT_EQ(ok_text(edit, R"({"id": 1, "content": "better text"})"), "Updated memory #1.");
  EXPECT_TRUE(embedded->skipped_ids().empty());
  EXPECT_EQ(*store_->count_unembedded_memories(), 0U);
  EXPECT_EQ(testing::request_inputs(server_, 1), std::vector<std::string>{"unembeddable text"});
}

// The second forget finds nothing and says so as plain text; it does not return an error.
TEST_F(MemoryTools, ForgetDeletesOnce) {
  ForgetTool forget(memory(false));
  store_->insert_memory("temporary", std::nullopt).value();
  EXPECT_EQ(ok_text(forget, R"({"id": 1})"), "Forgot memory #1.");
  EXPECT_EQ(ok_text(forget, R"({"id": 1})"), "No memory #1 exists; nothing to forget.");
  EXPECT_EQ(store_->memory_stats()->notes, 0U);
}

// The raw connection drops the full-text table and replaces the insert trigger with one that
// aborts. The insert therefore fails, and its database message reaches the caller unchanged.
TEST_F(MemoryTools, StoreFailureReachesTheModelUnchanged) {
  RememberTool remember(memory(false));
  Inspector(dir_ / "memory.db")
      .run(
          "DROP TRIGGER memories_ai; DROP TABLE memories_fts;"
          "CREATE TRIGGER memories_ai AFTER INSERT ON memories BEGIN "
          "SELECT RAISE(ABORT, 'disk says no'); END;");
  auto result = run(remember, R"({"content": "x"})");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "Database error: disk says no");
  Inspector inspect(dir_ / "memory.db");
  // A count of zero shows the failed insert left no row behind.
  EXPECT_EQ(inspect.number("SELECT count(*) FROM memories"), 0);
}

// A call whose token is cancelled before it starts returns an error and stores no note.
TEST_F(MemoryTools, CancelledCallStoresNothing) {
  RememberTool remember(memory(true));
  tools::ToolContext ctx = context();
  ctx.cancel_token.cancel();
  auto result = remember.execute(R"({"content": "never"})", ctx);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(store_->memory_stats()->notes, 0U);
}

// --- search_memory ----------------------------------------------------------

std::string date_of(Timestamp instant) {
  // The instant is floored to whole days and printed as year-month-day. For example, the epoch
  // prints as 1970-01-01, which the unreadable-date test relies on.
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(instant)};
  char text[16];
  std::snprintf(text, sizeof(text), "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

std::string rank_text(float score) {
  char text[32];
  // The rank is printed with two decimals, so 1.234 becomes "1.23". The tests take the score from
  // the store's own keyword search instead of hard-coding it.
  std::snprintf(text, sizeof(text), "%.2f", static_cast<double>(score));
  return text;
}

TEST_F(MemoryTools, KeywordSearchListsHitsWithRanks) {
  SearchMemoryTool search(memory(false));
  const auto note = *store_->insert_memory("  Prefers tabs over spaces\n", std::nullopt);
  store_->insert_memory("lives in Lyon", std::nullopt).value();
  const float score = store_->keyword_search("tabs", 5, false)->front().score;
  // The punctuation in "tabs?" does not stop the match. The listing shows the id, date and rank,
  // and then the note's text trimmed of its surrounding whitespace and newline.
  EXPECT_EQ(ok_text(search, R"({"query": "tabs?"})"),
            "Found 1 memory/memories:\n\n[#1] " + date_of(note.created_at) + " (rank " +
                rank_text(score) + ")\nPrefers tabs over spaces\n");
}

// An empty store gets its own message, even when the embedding call fails.
TEST_F(MemoryTools, EmptyAndUnmatchedSearches) {
  SearchMemoryTool keyword_only(memory(false));
  EXPECT_EQ(ok_text(keyword_only, R"({"query": "anything"})"),
            "Long-term memory is empty; nothing has been remembered yet.");
  SearchMemoryTool failing(memory(true));
  server_.push(ScriptedResponse::text(400, "down"));
  EXPECT_EQ(ok_text(failing, R"({"query": "anything"})"),
            "Long-term memory is empty; nothing has been remembered yet.");
  store_->insert_memory("lives in Lyon", std::nullopt).value();
  // A query made only of punctuation gives "no results", not an error.
  EXPECT_EQ(ok_text(keyword_only, R"({"query": "Paris"})"), "No relevant memories found.");
  EXPECT_EQ(ok_text(keyword_only, R"({"query": "?!"})"), "No relevant memories found.");
  // Each failing semantic search consumes one queued response, so a second failure needs its own
  // push.
  server_.push(ScriptedResponse::text(400, "down"));
  // When the fallback was used, the no-results message gains the keyword-search notice.
  EXPECT_EQ(ok_text(failing, R"({"query": "Paris"})"),
            "No relevant memories found. (Semantic search is unavailable right now, so this was "
            "a keyword search; a note worded differently may not show up.)");
}

// After a 401, the search falls back to keywords. The notice sits between the header and the first
// entry.
TEST_F(MemoryTools, ServiceDownFallsBackToKeywordsWithANotice) {
  SearchMemoryTool search(memory(true));
  const auto note = *store_->insert_memory("lives in Lyon", std::nullopt);
  server_.push(ScriptedResponse::text(401, "bad key"));
  const float score = store_->keyword_search("Lyon", 5, false)->front().score;
  EXPECT_EQ(ok_text(search, R"({"query": "Lyon"})"),
            "Found 1 memory/memories:\n(Semantic search is unavailable right now, so this was a "
            "keyword search; a note worded differently may not show up.)\n\n[#1] " +
                date_of(note.created_at) + " (rank " + rank_text(score) + ")\nlives in Lyon\n");
}

TEST_F(MemoryTools, HybridSearchPutsUnindexedKeywordHitsFirst) {
  auto embedded = memory(true);
  // Sets up a three-wide vector space for model "embed-1", matching the width of the canned
  // answers.
  ASSERT_TRUE(store_->ensure_embedding_space("embed-1", 3).has_value());
  // Two notes with vectors; the query's vector (the first of the canned
  // answers) is nearest to the first of them.
  const auto near = *store_->insert_memory("tea near", std::vector<float>{1, 0.001F, 0});
  const auto far = *store_->insert_memory("far away", std::vector<float>{0, 1, 0});
  // Three notes the back-fill gave up on: only keywords can find them.
  std::vector<std::int64_t> skipped;
  for (const char* text : {"tea one", "tea two", "coffee"}) {
    skipped.push_back(store_->insert_memory(text, std::nullopt)->id);
    embedded->skip(skipped.back());
  }
  SearchMemoryTool search(embedded);
  // The canned query vector is {1, 0.001, 0}, identical to the vector of "tea near", so its
  // similarity prints as 1.000 and "far away" falls outside top_k 3.
  server_.push(openai_answer(1));
  const std::string text = ok_text(search, R"({"query": "tea", "top_k": 3})");
  // All three skipped notes are counted in the notice. Only the two that contain "tea" match;
  // "coffee" does not.
  EXPECT_TRUE(
      text.starts_with("Found 3 memory/memories:\n(3 note(s) aren't in the semantic "
                       "index yet and were searched by keyword only.)\n\n"))
      << text;
  const auto first_keyword = text.find("[#" + std::to_string(skipped[0]) + "]");
  const auto second_keyword = text.find("[#" + std::to_string(skipped[1]) + "]");
  const auto nearest = text.find("[#" + std::to_string(near.id) + "]");
  ASSERT_NE(first_keyword, std::string::npos) << text;
  ASSERT_NE(second_keyword, std::string::npos) << text;
  ASSERT_NE(nearest, std::string::npos) << text;
  // Both keyword hits on unindexed notes are listed before the nearest vector hit.
  EXPECT_LT(std::max(first_keyword, second_keyword), nearest);
  EXPECT_NE(text.find("(similarity 1.000)\ntea near\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("[#" + std::to_string(far.id) + "]"), std::string::npos) << text;
  EXPECT_EQ(text.find("coffee"), std::string::npos) << text;
}

// Five vector notes and three skipped notes compete for the default five places. All three keyword
// hits are kept, and the two vector hits only fill the remaining places.
TEST_F(MemoryTools, KeywordHitsAreNeverDisplacedByVectorHits) {
  auto embedded = memory(true);
  ASSERT_TRUE(store_->ensure_embedding_space("embed-1", 3).has_value());
  for (int index = 0; index < 5; ++index) {
    store_->insert_memory("vector note " + std::to_string(index), std::vector<float>{1, 0, 0})
        .value();
  }
  for (int index = 0; index < 3; ++index) {
    embedded->skip(store_->insert_memory("keyword note", std::nullopt)->id);
  }
  SearchMemoryTool search(embedded);
  server_.push(openai_answer(1));
  const std::string text = ok_text(search, R"({"query": "keyword"})");
  EXPECT_TRUE(text.starts_with("Found 5 memory/memories:\n")) << text;
  std::size_t ranks = 0;
  std::size_t similarities = 0;
  for (auto at = text.find("(rank "); at != std::string::npos; at = text.find("(rank ", at + 1)) {
    ++ranks;
  }
  for (auto at = text.find("(similarity "); at != std::string::npos;
       at = text.find("(similarity ", at + 1)) {
    ++similarities;
  }
  EXPECT_EQ(ranks, 3U);
  EXPECT_EQ(similarities, 2U);
  // The last rank entry comes before the first similarity entry, so the keyword hits are listed
  // first.
  EXPECT_LT(text.rfind("(rank "), text.find("(similarity "));
}

TEST_F(MemoryTools, TopKIsClampedButTheConfiguredDefaultIsNot) {
  // Sixty matching notes, enough to exceed both the clamp of 20 and the configured default of 50.
  for (int index = 0; index < 60; ++index) {
    store_->insert_memory("alpha " + std::to_string(index), std::nullopt).value();
  }
  auto count_hits = [&](const SearchMemoryTool& search, std::string_view arguments) {
    const std::string text = ok_text(search, arguments);
    std::size_t hits = 0;
    for (auto at = text.find("\n[#"); at != std::string::npos; at = text.find("\n[#", at + 1)) {
      ++hits;
    }
    return hits;
  };
  SearchMemoryTool by_default(memory(false));
  // A top_k of 0 is raised to 1, 100 is lowered to 20, and null falls back to the configured 5.
  EXPECT_EQ(count_hits(by_default, R"({"query": "alpha", "top_k": 0})"), 1U);
  EXPECT_EQ(count_hits(by_default, R"({"query": "alpha", "top_k": 100})"), 20U);
  EXPECT_EQ(count_hits(by_default, R"({"query": "alpha", "top_k": null})"), 5U);
  SearchMemoryTool generous(memory(false, 50));
  // A configured default of 50 is used as given, even though a requested top_k is capped at 20.
  EXPECT_EQ(count_hits(generous, R"({"query": "alpha"})"), 50U);
}

TEST_F(MemoryTools, UnreadableCreationTimeShowsTheEpoch) {
  SearchMemoryTool search(memory(false));
  store_->insert_memory("dated oddly", std::nullopt).value();
  // Overwrites the creation time with text that cannot be read as a time; the listing then shows
  // the epoch date.
  Inspector(dir_ / "memory.db").run("UPDATE memories SET created_at = 'last week'");
  EXPECT_NE(ok_text(search, R"({"query": "oddly"})").find("[#1] 1970-01-01 (rank "),
            std::string::npos);
}

TEST_F(MemoryTools, SearchStoreFailureIsReturned) {
  SearchMemoryTool search(memory(false));
  store_->insert_memory("x", std::nullopt).value();
  // Without the full-text table, the keyword search fails, and the database error is returned
  // rather than turned into "no results".
  Inspector(dir_ / "memory.db").run("DROP TABLE memories_fts");
  auto result = run(search, R"({"query": "x"})");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "Database error: no such table: memories_fts");
}

}  // namespace
}  // namespace velmoran::rag
