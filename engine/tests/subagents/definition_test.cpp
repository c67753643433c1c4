/*
 * Tests for subagent definitions. parse_subagent_definition splits a file's text into an optional
 * "+++" TOML front-matter block and a trimmed body, which becomes the system prompt.
 * load_subagent_definitions reads the qualifying ".md" files of one folder into definitions sorted
 * by name. AgentsFolder gives each folder test a fresh mkdtemp folder that is removed on
 * destruction; plain and names_of build and compare the expected values. The cases fix where a
 * block starts and ends, which options it fills, the exact Parse errors for wrong types or values,
 * and which folder entries the loader skips.
 */
#include "velmoran/subagents/definition.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

namespace velmoran::subagents {
namespace {

// Owns one unique temporary folder per test. Copying is deleted so that exactly one object removes
// the folder.
class AgentsFolder {
 public:
  AgentsFolder() {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a writable
    // std::string rather than a path. On failure the process aborts, since no test can run without
    // its folder.
    std::string pattern = std::filesystem::temp_directory_path() / "velmoran-agents-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  AgentsFolder(const AgentsFolder&) = delete;
  AgentsFolder& operator=(const AgentsFolder&) = delete;
  ~AgentsFolder() {
    // The error_code overload of remove_all reports failure through ignored instead of throwing,
    // so the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

  // Writes the bytes as given, without checking the stream. name may contain a subfolder such as
  // "sub/deep.md", which must already exist.
  void write(std::string_view name, std::string_view text) const {
    std::ofstream out(path_ / name, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }

 private:
  std::filesystem::path path_;
};

// Sets only name and prompt and leaves every other option at its default. Comparisons against it
// with operator== therefore show which options a file filled in.
SubagentDefinition plain(std::string name, std::string prompt) {
  SubagentDefinition definition;
  definition.name = std::move(name);
  definition.system_prompt = std::move(prompt);
  return definition;
}

std::vector<std::string> names_of(const std::vector<SubagentDefinition>& definitions) {
  std::vector<std::string> names;
  for (const SubagentDefinition& definition : definitions)
    names.push_back(definition.name);
  return names;
}

TEST(SubagentFileTest, ReadsEveryOption) {
  // The block may follow blank lines and be indented. The expected value sets nothing for
  // temperature or the [extra] table, so these keys are accepted without changing any compared
  // field.
  const std::string text =
      "\n\n  +++\n"
      "description = \"Reviews diffs\"\n"
      "model = \"gpt-x\"\n"
      "provider = \"openai\"\n"
      "tools = [\"read_file\", \"search\"]\n"
      "max_iterations = 8\n"
      "effort = \"high\"\n"
      "temperature = 0.7\n"
      "[extra]\n"
      "anything = [1, \"two\"]\n"
      "+++\n"
      "\n  You review code.\n\nReport faults only.  \n\n";
  Result<SubagentDefinition> definition = parse_subagent_definition("reviewer", text);
  ASSERT_TRUE(definition.has_value()) << definition.error().to_string();
  SubagentDefinition expected;
  expected.name = "reviewer";
  expected.description = "Reviews diffs";
  // The body is trimmed at both ends, removing the leading "\n  " and the trailing "  \n\n", while
  // its inner blank line is kept.
  expected.system_prompt = "You review code.\n\nReport faults only.";
  expected.model = "gpt-x";
  expected.provider = "openai";
  expected.tools = std::vector<std::string>{"read_file", "search"};
  expected.max_iterations = 8;
  expected.effort = config::Effort::High;
  EXPECT_EQ(*definition, expected);
}

TEST(SubagentFileTest, FindsTheBlockAndTheBody) {
  struct Case {
    const char* name;
    std::string text;
    SubagentDefinition expected;
  };
  SubagentDefinition described = plain("a", "Body.");
  described.description = "d";
  SubagentDefinition zero = plain("a", "");
  zero.max_iterations = 0;
  zero.tools = std::vector<std::string>{};
  zero.effort = config::Effort::Default;
  // A block opens only on the first non-blank line; a "+++" later in the file is ordinary body
  // text. Any line that begins with "+++" closes the block, so "++++", "+++toml" and "+++ ignored
  // text" all close it. A missing body, with or without a final line feed, gives an empty prompt.
  // Carriage returns inside a body that has no block survive trimming.
  const Case cases[] = {
      {"no front matter", "  Just do it.\n", plain("a", "Just do it.")},
      {"empty file", "", plain("a", "")},
      {"marker later in the file", "Hello\n+++\nx = 1\n+++\n",
       plain("a", "Hello\n+++\nx = 1\n+++")},
      {"blank lines before the block", "\n\n\t+++\ndescription = \"d\"\n+++\nBody.", described},
      {"closing line with more text", "+++\ndescription = \"d\"\n+++ ignored text\nBody.\n",
       described},
      {"four plus signs close", "+++\ndescription = \"d\"\n++++\nBody.", described},
      {"a word after the marker closes", "+++\ndescription = \"d\"\n+++toml\nBody.", described},
      {"no body", "+++\nmax_iterations = 0\ntools = []\neffort = \"default\"\n+++", zero},
      {"no line feed after the closing line",
       "+++\nmax_iterations = 0\ntools = []\n"
       "effort = \"default\"\n+++ end",
       zero},
      {"carriage returns without a block", "\r\nLine one\r\nLine two\r\n",
       plain("a", "Line one\r\nLine two")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SubagentDefinition> definition = parse_subagent_definition("a", c.text);
    ASSERT_TRUE(definition.has_value()) << definition.error().to_string();
    EXPECT_EQ(*definition, c.expected);
  }
}

TEST(SubagentFileTest, RefusesBrokenFrontMatter) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"never closed", "+++\ndescription = \"d\"\nBody\n",
       "Parse error: unterminated '+++' frontmatter block"},
      {"empty block", "+++\n+++\nBody\n", "Parse error: unterminated '+++' frontmatter block"},
      {"negative max_iterations", "+++\nmax_iterations = -1\n+++\n",
       "Parse error: invalid frontmatter: TOML parse error at line 1, column 18\n"
       "  |\n"
       "1 | max_iterations = -1\n"
       "  |                  ^^\n"
       "invalid value: integer `-1`, expected u64\n"},
      {"unknown effort", "+++\neffort = \"max\"\n+++\n",
       "Parse error: invalid frontmatter: TOML parse error at line 1, column 10\n"
       "  |\n"
       "1 | effort = \"max\"\n"
       "  |          ^^^^^\n"
       "unknown variant `max`, expected one of `default`, `low`, `medium`, `high`\n"},
      {"tools as one string", "+++\ntools = \"read_file\"\n+++\n",
       "Parse error: invalid frontmatter: TOML parse error at line 1, column 9\n"
       "  |\n"
       "1 | tools = \"read_file\"\n"
       "  |         ^^^^^^^^^^^\n"
       "invalid type: string \"read_file\", expected a sequence\n"},
      {"float max_iterations", "+++\nmax_iterations = 2.5\n+++\n",
       "Parse error: invalid frontmatter: TOML parse error at line 1, column 18\n"
       "  |\n"
       "1 | max_iterations = 2.5\n"
       "  |                  ^^^\n"
       "invalid type: floating point `2.5`, expected u64\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SubagentDefinition> definition = parse_subagent_definition("a", c.text);
    ASSERT_FALSE(definition.has_value());
    EXPECT_EQ(definition.error().kind(), EngineError::Kind::Parse);
    EXPECT_EQ(definition.error().to_string(), c.error);
  }
}

TEST(SubagentFileTest, SyntaxErrorsAreInvalidFrontMatter) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Unlike a closing line, an opening line with extra text does not count as a plain marker, and
  // these texts fail as TOML syntax errors. The same happens when carriage returns reach the
  // block. Only the message prefix is checked, because the parser's detail differs from case to
  // case.
  const Case cases[] = {
      {"text after the opening marker", "+++ toml\ndescription = \"d\"\n+++\nBody"},
      {"carriage return before the closing marker", "+++\r\ndescription = \"d\"\r\n+++\r\nBody"},
      {"not TOML", "+++\nthis is not toml\n+++\n"},
      {"key twice", "+++\nmodel = \"a\"\nmodel = \"b\"\n+++\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SubagentDefinition> definition = parse_subagent_definition("a", c.text);
    ASSERT_FALSE(definition.has_value());
    EXPECT_EQ(definition.error().kind(), EngineError::Kind::Parse);
    // message() leaves out the "Parse error: " prefix that to_string() adds in the test above.
    EXPECT_TRUE(
        definition.error().message().starts_with("invalid frontmatter: TOML parse error at line "))
        << definition.error().message();
  }
}

TEST(SubagentFolderTest, LoadsTheValidFilesSortedByName) {
  AgentsFolder agents;
  agents.write("b.md", "bee");
  agents.write("B.md", "big bee");
  agents.write("a.md", "+++\ndescription = \"first\"\n+++\nay");
  agents.write("a.b.md", "dotted");
  agents.write(".notes.md", "hidden");
  agents.write("upper.MD", "not loaded");
  agents.write("text.txt", "not loaded");
  agents.write(".md", "no extension");
  agents.write("broken.md", "+++\nmax_iterations = -1\n+++\n");
  agents.write("open.md", "+++\nnever closed");
  agents.write("latin1.md", "caf\xe9");
  agents.write("bad\xff.md", "name is not UTF-8");
  std::filesystem::create_directory(agents.path() / "folder.md");
  // Skipped at once instead of waiting for a writer that never comes.
  ASSERT_EQ(::mkfifo((agents.path() / "pipe.md").c_str(), 0600), 0);
  std::filesystem::create_directory(agents.path() / "sub");
  agents.write("sub/deep.md", "not read");

  // Only regular files named with a lowercase ".md" and a non-empty stem, directly in the folder,
  // are loaded. Stems keep inner and leading dots and are sorted by byte value, so "B" comes
  // before "a". Files that fail to parse, are not UTF-8, cannot be read or have non-UTF-8 names
  // are skipped without failing the load. A folder named folder.md and the FIFO are skipped, and
  // the sub folder is not searched.
  Result<std::vector<SubagentDefinition>> definitions = load_subagent_definitions(agents.path());
  ASSERT_TRUE(definitions.has_value()) << definitions.error().to_string();
  EXPECT_EQ(names_of(*definitions), (std::vector<std::string>{".notes", "B", "a", "a.b", "b"}));
  // Index 2 is "a" and index 1 is "B" in the sorted names checked above.
  EXPECT_EQ((*definitions)[2].description, "first");
  EXPECT_EQ((*definitions)[2].system_prompt, "ay");
  EXPECT_EQ((*definitions)[1].system_prompt, "big bee");
}

TEST(SubagentFolderTest, AMissingFolderIsEmptyAndAFileIsAnError) {
  AgentsFolder agents;
  // A folder that does not exist yields an empty list. A path naming a plain file is an Io error
  // carrying the OS's "Not a directory" text.
  Result<std::vector<SubagentDefinition>> missing =
      load_subagent_definitions(agents.path() / "missing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());

  agents.write("plain-file", "x");
  Result<std::vector<SubagentDefinition>> file =
      load_subagent_definitions(agents.path() / "plain-file");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().kind(), EngineError::Kind::Io);
  EXPECT_EQ(file.error().to_string(), "IO error: Not a directory (os error 20)");
}

}  // namespace
}  // namespace velmoran::subagents
