// The four shared-memory tools over a real shared store in a temporary
// folder, and the tool source an embedded start asks.
#include "velmoran/app/connection/shared_memory_tools.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/rag/memory_store.h"
#include "velmoran/rag/memory_tools.h"
#include "velmoran/rag/tool_arguments.h"
#include "velmoran/tools/executors.h"

namespace velmoran::app {
namespace {

// A client file system that offers nothing, so the tools run with no client behind them.
tools::ToolContext context() {
  tools::ToolContext ctx;
  ctx.client_fs = std::make_shared<tools::NoClientFs>();
  return ctx;
}

// Compact JSON, so a definition compares byte for byte against the expected string.
std::string definition_json(const tools::Tool& tool) {
  return json::to_compact(tools::tool_definition_json(tool.definition()));
}

// Fills the pattern's single placeholder with the id. For example, id 7 with kUpdatedShared gives
// that message naming 7.
std::string text(std::string_view pattern, std::int64_t id) {
  return fill_placeholders(pattern, {std::to_string(id)});
}

// Each test gets a new temporary folder and store. dir_ is declared before memory_, so its path
// exists when the store is opened from it. All four tools wrap the same memory_, so a note saved
// by one is visible to the others.
class SharedMemoryToolsTest : public ::testing::Test {
 protected:
  Result<std::string> run(const tools::Tool& tool, std::string_view arguments) {
    return tool.execute(arguments, context());
  }

  std::string ok_text(const tools::Tool& tool, std::string_view arguments) {
    auto result = run(tool, arguments);
    // gtest evaluates the streamed message only when the check fails. error() is therefore read
    // only when there is no value.
    EXPECT_TRUE(result.has_value()) << arguments << ": " << result.error().to_string();
    // A failed call yields an empty string, so the caller's own comparison fails instead of
    // reading a missing value.
    return result.has_value() ? *result : std::string();
  }

  // Saves `note` and answers its id, read back from the answer.
  std::int64_t save(const std::string& note) {
    const std::string answer = ok_text(remember_, json::Json({{"content", note}}).dump());
    std::smatch match;
    // The whole answer must match. When it does not, -1 is returned, which no saved note uses in
    // these tests.
    EXPECT_TRUE(
        std::regex_match(answer, match, std::regex(R"(Saved to shared memory as shared #(\d+)\.)")))
        << answer;
    return match.empty() ? -1 : std::stoll(match[1].str());
  }

  // Counts notes straight from the store, so a test can show that refused calls wrote nothing.
  std::uint64_t notes() { return memory_->store()->memory_stats()->notes; }

  velmoran::testing::TempDir dir_;
  // value() stops the fixture if the store under shared/memory.db cannot be opened.
  std::shared_ptr<rag::LongTermMemory> memory_ =
      rag::wrap_memory_store(rag::open_memory_store(dir_.path() / "shared/memory.db").value());
  RememberSharedTool remember_{memory_};
  SearchSharedMemoryTool search_{memory_};
  EditSharedMemoryTool edit_{memory_};
  ForgetSharedTool forget_{memory_};
};

// The definitions are what the model reads. Any change to wording, parameter order or bounds must
// change these strings too.
TEST_F(SharedMemoryToolsTest, DefinitionsAreExact) {
  EXPECT_EQ(
      definition_json(remember_),
      R"~({"type":"function","function":{"name":"remember_shared","description":"Save a note to )~"
      R"~(the memory shared with the user's other agents, so any of them can find it later with )~"
      R"~(`search_shared_memory`. Use it for facts that matter beyond your own work: project )~"
      R"~(decisions, how environments and services are set up, conventions, people and contacts. )~"
      R"~(Keep things that only concern you, and anything the user wouldn't want other agents to )~"
      R"~(see, in your own memory with `remember`. Write one self-contained note per call, in plain )~"
      R"~(prose, with enough context to make sense to an agent that wasn't in this conversation.",)~"
      R"~("parameters":{"type":"object","properties":{"content":{"type":"string","description":)~"
      R"~("The note to share (max 4000 characters)"}},"required":["content"]}}})~");
  EXPECT_EQ(
      definition_json(search_),
      R"~({"type":"function","function":{"name":"search_shared_memory","description":"Search the )~"
      R"~(memory shared with the user's other agents (notes saved with `remember_shared`, by you or )~"
      R"~(another agent). Your own memory is searched separately, with `search_memory`. Use it when )~"
      R"~(the user refers to something another agent may know, or when a shared fact or decision )~"
      R"~(would change your answer. Returns the most relevant notes with their id and date. Search )~"
      R"~(is keyword-based: use the distinctive words the note is likely to contain.","parameters":)~"
      R"~({"type":"object","properties":{"query":{"type":"string","description":"What to recall"},)~"
      R"~("top_k":{"type":"integer","description":"Number of notes to return (default 5, max 20)",)~"
      R"~("minimum":1,"maximum":20}},"required":["query"]}}})~");
  EXPECT_EQ(
      definition_json(edit_),
      R"~({"type":"function","function":{"name":"edit_shared_memory","description":"Replace the )~"
      R"~(text of a shared note (`shared #id` in `search_shared_memory` results), keeping its id )~"
      R"~(and date. Use it when a shared fact has changed or was wrong. Other agents see the new )~"
      R"~(text.","parameters":{"type":"object","properties":{"id":{"type":"integer","description":)~"
      R"~("The shared note's id"},"content":{"type":"string","description":"The note's new text )~"
      R"~((max 4000 characters)"}},"required":["id","content"]}}})~");
  EXPECT_EQ(
      definition_json(forget_),
      R"~({"type":"function","function":{"name":"forget_shared","description":"Delete a shared )~"
      R"~(note (`shared #id` in `search_shared_memory` results) for every agent. Use it when the )~"
      R"~(user asks to forget it or it's no longer true and not worth correcting.","parameters":)~"
      R"~({"type":"object","properties":{"id":{"type":"integer","description":"The shared note's )~"
      R"~(id"}},"required":["id"]}}})~");
}

TEST_F(SharedMemoryToolsTest, TheSourceGivesFourToolsOnlyWhileOnAndOpened) {
  auto enabled = std::make_shared<std::atomic<bool>>(false);
  const SharedMemoryToolSource source = shared_memory_tools(enabled, memory_);
  // The source reads the flag at each call. While it is false, it returns no tools.
  EXPECT_TRUE(source().empty());
  enabled->store(true);
  const auto made = source();
  struct Row {
    std::string_view name;
    tools::ToolTraits traits;
  };
  // The tools come in this fixed order. Only the search tool has true as its first trait.
  const std::vector<Row> expected = {
      {kRememberSharedToolName, {false, false, tools::ToolKind::Think}},
      {kSearchSharedMemoryToolName, {true, false, tools::ToolKind::Search}},
      {kEditSharedMemoryToolName, {false, false, tools::ToolKind::Edit}},
      {kForgetSharedToolName, {false, false, tools::ToolKind::Delete}},
  };
  ASSERT_EQ(made.size(), expected.size());
  for (std::size_t index = 0; index < expected.size(); ++index) {
    SCOPED_TRACE(expected[index].name);
    EXPECT_EQ(made[index]->definition().name, expected[index].name);
    EXPECT_EQ(made[index]->traits(), expected[index].traits);
  }
  // Each call makes new tools; the flag is read at every call.
  EXPECT_NE(source()[0], made[0]);
  enabled->store(false);
  EXPECT_TRUE(source().empty());
  // Without a shared store there are never tools, whatever the flag.
  EXPECT_TRUE(shared_memory_tools(std::make_shared<std::atomic<bool>>(true), nullptr)().empty());
}

TEST_F(SharedMemoryToolsTest, NotesAreSavedSearchedEditedAndForgottenUnderTheirSharedIds) {
  // The surrounding blanks are trimmed before the note is stored, as the content read back below
  // shows.
  const std::int64_t first = save("  The staging database lives on host db-staging-3.  ");
  const std::int64_t second = save("Deploys to staging need a ticket from the ops team.");
  EXPECT_NE(first, second);

  // Trimmed when stored; the header and blocks are exact, the date UTC.
  const auto stored = memory_->store()->keyword_search("host", 5, false).value();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].content, "The staging database lives on host db-staging-3.");
  const std::string date = rag::date_text(stored[0].created_at);
  // A search answer is a count header and a blank line. Then each note follows as "[shared #id]
  // date" on one line and its content on the next.
  EXPECT_EQ(ok_text(search_, R"({"query": "host"})"),
            "Found 1 shared memory/memories:\n\n[shared #" + std::to_string(first) + "] " + date +
                "\nThe staging database lives on host db-staging-3.\n");
  // A null top_k is treated as absent. rfind(prefix, 0) == 0 checks only that the answer starts
  // with the header for two hits.
  EXPECT_EQ(ok_text(search_, R"({"query": "staging", "top_k": null})")
                .rfind("Found 2 shared memory/memories:\n\n[shared #", 0),
            0u);

  EXPECT_EQ(
      ok_text(edit_, json::Json({{"id", first}, {"content", " Moved to db-staging-4. "}}).dump()),
      text(kUpdatedShared, first));
  // The edited note keeps its id and its creation date, so the same date string appears. The old
  // word "host" no longer finds it.
  EXPECT_EQ(ok_text(search_, R"({"query": "moved"})"),
            "Found 1 shared memory/memories:\n\n[shared #" + std::to_string(first) + "] " + date +
                "\nMoved to db-staging-4.\n");
  EXPECT_EQ(ok_text(search_, R"({"query": "host"})"), kNoSharedMemories);

  const std::string forget_first = json::Json({{"id", first}}).dump();
  EXPECT_EQ(ok_text(forget_, forget_first), text(kDeletedShared, first));
  // Forgetting an id that is already gone is an InvalidArgument error, not a silent success. The
  // second note is still stored.
  auto again = run(forget_, forget_first);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), EngineError::Kind::InvalidArgument);
  EXPECT_EQ(again.error().message(), text(kNoSharedNote, first));
  EXPECT_EQ(notes(), 1u);
}

TEST_F(SharedMemoryToolsTest, TheResultCountIsBoundedAndDefaultsToFive) {
  for (int index = 0; index < 25; ++index)
    save("release note number " + std::to_string(index));
  struct Case {
    const char* arguments;
    std::size_t hits;
  };
  // top_k defaults to 5 when absent or null. 0 is raised to 1 and 50 is cut to 20, while 3 is
  // kept. Saving 25 notes ensures every bound can be reached.
  const Case cases[] = {
      {R"({"query": "release"})", 5},
      {R"({"query": "release", "top_k": null})", 5},
      {R"({"query": "release", "top_k": 0})", 1},
      {R"({"query": "release", "top_k": 3})", 3},
      {R"({"query": "release", "top_k": 50})", 20},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.arguments);
    const std::string answer = ok_text(search_, row.arguments);
    EXPECT_EQ(answer.rfind(fill_placeholders(kFoundSharedHeader, {std::to_string(row.hits)}), 0),
              0u)
        << answer;
  }
}

TEST_F(SharedMemoryToolsTest, EmptyMemoryAndWordlessQueriesFindNothing) {
  EXPECT_EQ(ok_text(search_, R"({"query": "anything"})"), kNoSharedMemories);
  save("a note with words");
  // A query with no word characters finds nothing, even though a note exists.
  EXPECT_EQ(ok_text(search_, R"({"query": "?! ..."})"), kNoSharedMemories);
}

TEST_F(SharedMemoryToolsTest, TheLongestNoteCountsCharactersAfterTrimming) {
  std::string longest;
  // The note has exactly kMaxNoteChars characters, alternating a two-byte "é" and "a". The limit
  // must count characters, not bytes, for it to be accepted.
  for (std::size_t index = 0; index < rag::kMaxNoteChars; ++index)
    longest += index % 2 == 0 ? "é" : "a";
  // Exactly the longest note, multi-byte characters counted once, the blanks
  // around it not at all.
  const std::int64_t id = save("  " + longest + "  ");
  EXPECT_EQ(ok_text(edit_, json::Json({{"id", id}, {"content", longest + "\n"}}).dump()),
            text(kUpdatedShared, id));

  // One character more than the limit ("b") is refused with a ToolExecution error naming the
  // limit. Both save and edit check it.
  const std::string too_long = json::Json({{"content", longest + "b"}}).dump();
  const std::string note_too_long =
      fill_placeholders(rag::kNoteTooLong, {std::to_string(rag::kMaxNoteChars)});
  for (const tools::Tool* tool :
       {static_cast<const tools::Tool*>(&remember_), static_cast<const tools::Tool*>(&edit_)}) {
    SCOPED_TRACE(tool->definition().name);
    // Edit needs the note's id as well, so it gets its own arguments.
    const std::string arguments =
        tool == &edit_ ? json::Json({{"id", id}, {"content", longest + "b"}}).dump() : too_long;
    auto result = run(*tool, arguments);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), EngineError::Kind::ToolExecution);
    EXPECT_EQ(result.error().message(), note_too_long);
  }
  // Only the first note exists: the edit replaced its text in place, and neither too-long call
  // stored anything.
  EXPECT_EQ(notes(), 1u);
}

TEST_F(SharedMemoryToolsTest, BadCallsAreRefusedBeforeTheStoreIsTouched) {
  // Filling the placeholder with an empty string leaves just the prefix that comes before each
  // parse detail.
  const std::string parse_prefix = fill_placeholders(rag::kFailedToParseArguments, {""});
  struct Case {
    const char* name;
    const tools::Tool* tool;
    std::string arguments;
    EngineError::Kind kind;
    std::string message;
  };
  // Malformed arguments fail as Parse errors. Ids that parse but match no note fail as
  // InvalidArgument.
  const Case cases[] = {
      {"blank content", &remember_, R"({"content": "   "})", EngineError::Kind::Parse,
       parse_prefix + std::string(rag::kExpectedNonEmptyText)},
      {"missing content", &remember_, R"({"note": "x"})", EngineError::Kind::Parse,
       parse_prefix + "missing field `content`"},
      {"content twice", &remember_, R"({"content": "a", "content": "b"})", EngineError::Kind::Parse,
       parse_prefix + "duplicate field `content`"},
      {"text after the object", &remember_, R"({"content": "a"} x)", EngineError::Kind::Parse,
       parse_prefix + "trailing characters at line 1 column 18"},
      {"blank query", &search_, R"({"query": " \t"})", EngineError::Kind::Parse,
       parse_prefix + std::string(rag::kExpectedNonEmptyText)},
      {"negative top_k", &search_, R"({"query": "a", "top_k": -1})", EngineError::Kind::Parse,
       parse_prefix + "invalid value: integer `-1`, expected u64"},
      {"top_k as a string", &search_, R"({"query": "a", "top_k": "3"})", EngineError::Kind::Parse,
       parse_prefix + "invalid type: string \"3\", expected u64"},
      {"fractional id", &edit_, R"({"id": 1.5, "content": "x"})", EngineError::Kind::Parse,
       parse_prefix + "invalid type: floating point `1.5`, expected i64"},
      {"edit without content", &edit_, R"({"id": 1})", EngineError::Kind::Parse,
       parse_prefix + "missing field `content`"},
      {"id as a string", &forget_, R"({"id": "1"})", EngineError::Kind::Parse,
       parse_prefix + "invalid type: string \"1\", expected i64"},
      {"unknown id to edit", &edit_, R"({"id": -7, "content": "x"})",
       EngineError::Kind::InvalidArgument, text(kNoSharedNote, -7)},
      {"unknown id to forget", &forget_, R"({"id": 42})", EngineError::Kind::InvalidArgument,
       text(kNoSharedNote, 42)},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto result = run(*row.tool, row.arguments);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), row.kind);
    EXPECT_EQ(result.error().message(), row.message);
  }
  // No case stored a note, since each was refused before any write.
  EXPECT_EQ(notes(), 0u);
}

TEST_F(SharedMemoryToolsTest, UnknownKeysAreSkippedAndTheArrayFormIsRead) {
  const std::int64_t id = save("first");
  // Arguments may also be a JSON array, read by position in the order the fields are declared: id,
  // then content.
  EXPECT_EQ(ok_text(edit_, "[" + std::to_string(id) + ", \"second\"]"), text(kUpdatedShared, id));
  // An unknown key such as "reason" is ignored rather than refused.
  EXPECT_EQ(ok_text(forget_, json::Json({{"id", id}, {"reason", "obsolete"}}).dump()),
            text(kDeletedShared, id));
  EXPECT_EQ(notes(), 0u);
}

}  // namespace
}  // namespace velmoran::app
