// Sub-agent definitions: the named, pre-configured agents the main agent can
// hand a task to (delegate_task).
//
// Each sub-agent is one Markdown file "<name>.md" in an "agents" folder. An
// optional TOML front-matter block at the top sets its options; the rest of
// the file, trimmed, is its system prompt:
//
//   +++
//   description = "Reviews diffs for bugs"
//   model = "gpt-x"
//   tools = ["read_file", "search"]
//   max_iterations = 8
//   effort = "high"
//   +++
//   You review code. Report only real faults.
//
// The file format, exactly:
// - leading white space (blank lines included) is ignored;
// - the opening marker is "+++"; a line feed right after it is consumed, any
//   other text after it on that line is the first line of the TOML text;
// - the TOML text runs up to the line feed before the first line that begins
//   with "+++" (the rest of that closing line is ignored);
// - the body is everything after the closing line's line feed.
// Without the opening marker the whole file is the body. The front matter's
// keys are "description", "model", "provider" (strings), "tools" (array of
// strings), "max_iterations" (integer, 0 or more) and "effort" ("default",
// "low", "medium", "high"); other keys are ignored whatever their value, a
// value of the wrong type makes the file invalid.
//
// Folders are read leniently: a file that cannot be read or is invalid is left
// out silently; only a folder that cannot be listed is an error.
//
// Threading: blocking file reads without shared state; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/base/result.h"
#include "velmoran/config/config.h"

namespace velmoran::subagents {

// The Parse error texts of one file.
inline constexpr std::string_view kUnterminatedFrontMatter = "unterminated '+++' frontmatter block";
// Followed by the TOML reader's message.
inline constexpr std::string_view kInvalidFrontMatter = "invalid frontmatter: ";
// The marker that opens and closes a front-matter block.
inline constexpr std::string_view kFrontMatterMarker = "+++";

// One configured sub-agent; a plain value.
struct SubagentDefinition {
  std::string name;           // the file name without ".md"
  std::string description;    // empty when not given
  std::string system_prompt;  // the body, trimmed of Unicode white space
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::vector<std::string>> tools;  // absent: no restriction
  std::optional<std::uint64_t> max_iterations;
  std::optional<config::Effort> effort;

  friend bool operator==(const SubagentDefinition&, const SubagentDefinition&) = default;
};

// Reads one sub-agent file's text (format above) under `name`. Errors
// (EngineError::Parse): kUnterminatedFrontMatter; kInvalidFrontMatter
// followed by the TOML reader's message for a syntax error or a value of the
// wrong type. Never blocks.
Result<SubagentDefinition> parse_subagent_definition(std::string name, std::string_view text);

// The valid definitions of the files "<name>.md" directly inside `folder`
// (not its subfolders), sorted by name comparing bytes. A folder whose status
// cannot be read (a missing one) gives an empty list. Files are left out
// silently when their extension is not exactly "md", their name is not UTF-8,
// they are not regular files (a FIFO is skipped, never waited on), cannot be
// read as UTF-8 text or do not parse. Errors: Io when the folder cannot be
// opened for listing (a regular file, say) or an entry cannot be read;
// nothing gathered is returned then. Blocking.
Result<std::vector<SubagentDefinition>> load_subagent_definitions(
    const std::filesystem::path& folder);

}  // namespace velmoran::subagents
