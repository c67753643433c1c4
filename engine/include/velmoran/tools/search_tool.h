// search: the model looks for lines matching a regular expression in the
// files below a directory, or in one file.
//
// The path argument ("." when absent) passes the work-directory confinement
// (confinement.h). The tree below it is walked by walker.h (hidden entries
// skipped, .gitignore, .ignore, info/exclude and the global git ignore file
// honoured, links never followed), each regular file is searched by
// line_searcher.h (RE2 expressions, binary files given up at their first NUL
// block, UTF-16 with a byte-order mark transcoded), and the matching lines
// come back as "path:line: content" lines in walk order:
//
//   src/main.rs:12: fn main() {
//   docs/notes.md:3: TODO: fix the build
//
// The path is relative to the searched directory; when the searched path is
// a file, it is that file's full resolved path. The line's trailing white
// space (Unicode's, "\r" included) is dropped, its leading white space kept,
// and a long line is not shortened. At most 200 lines come back (the 200th
// ends the search, with a note), from at most 50000 files (the 50001st ends
// the walk before it is opened, with a note). Nothing is retried and nothing
// on disk changes.
//
// Threading: the tool holds no state; one instance serves every call from any
// thread. `execute` blocks while the search body runs on the blocking pool.
// The body watches the turn's cancellation: between the entries of the walk
// and between the 64 KiB reads of a file, so a cancelled turn's search stops
// soon even over a huge tree or file (its result is dropped by the caller).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "velmoran/base/result.h"
#include "velmoran/base/unique_fd.h"
#include "velmoran/tools/tool.h"
#include "velmoran/tools/walker.h"

namespace velmoran::tools {

inline constexpr std::string_view kSearchToolName = "search";
// The description is this text, a blank, "(" + kSearchToolStyle + ")", then
// kSearchDescriptionTail.
inline constexpr std::string_view kSearchDescriptionHead =
    "Search files under a path for lines matching a regex pattern";
inline constexpr std::string_view kSearchToolStyle = "ripgrep-style";
inline constexpr std::string_view kSearchDescriptionTail =
    ". Respects .gitignore and skips hidden and binary files. Returns matches as 'path:line: "
    "content', capped at 200 results.";
inline constexpr std::string_view kSearchPatternDescription = "The regex pattern to search for";
inline constexpr std::string_view kSearchPathDescription =
    "The file or directory to search. Defaults to the current working directory if omitted.";
inline constexpr std::string_view kSearchCaseInsensitiveDescription =
    "Match case-insensitively. Defaults to false.";

// The most result lines one call returns; the last of them ends the search.
inline constexpr std::size_t kSearchMaxResults = 200;
// The most files one call searches; one more ends the walk.
inline constexpr std::size_t kSearchMaxFiles = 50000;

// The results when no line matched and the walk ran to its end.
inline constexpr std::string_view kNoMatchesText = "(no matches found)";
// The results when no line matched before the file limit ended the walk.
// Placeholder: the file limit.
inline constexpr std::string_view kNoMatchesFileLimitText =
    "(no matches found; search stopped after {} files)";
// Appended to the lines when the result limit ended the search. Placeholder:
// the result limit.
inline constexpr std::string_view kResultsTruncatedNote = "\n... [results truncated at {} matches]";
// Appended to the lines when the file limit ended the walk before the result
// limit was reached. Placeholder: the file limit.
inline constexpr std::string_view kFileLimitNote = "\n... [search stopped after {} files]";

// `ToolExecution`: the pattern does not compile. Placeholders: the pattern as
// given, RE2's description of the fault.
inline constexpr std::string_view kInvalidPatternText = "Invalid pattern '{}': {}";
// `ToolExecution`: the search body ended without a result. Placeholder: the
// runtime's description ("task panicked").
inline constexpr std::string_view kSearchTaskPanickedText = "search task panicked: {}";

// The limits and walker settings of one search; the defaults are the tool's.
struct SearchOptions {
  std::size_t max_results = kSearchMaxResults;
  std::size_t max_files = kSearchMaxFiles;
  WalkerOptions walker;
};

// The arguments as the model sends them.
struct SearchArgs {
  std::string pattern;
  std::optional<std::string> path;
  std::optional<bool> case_insensitive;
};

// Reads `SearchArgs` from the argument text: an object (other keys ignored)
// or an array [pattern, path, case_insensitive] whose last two may be left
// off; null counts as absent. Errors: `Parse` "failed to parse arguments: "
// followed by the JSON reader's message.
Result<SearchArgs> read_search_args(std::string_view arguments);

// The blocking search body: compiles `pattern`, walks `root` (an absolute
// path; a file or a directory; one that does not exist finds nothing) and
// composes the result text described at the top of this file. Errors:
// `ToolExecution` kInvalidPatternText; `TaskJoin` Cancelled once `stop` is
// requested (looked at between walk entries and between reads, so within one
// 64 KiB block of lines). Never fails otherwise: unreadable directories,
// ignore files and files are skipped silently, and so is the rest of a file
// after a read error or after a matching line that is not valid UTF-8.
Result<std::string> run_search(std::string pattern, std::filesystem::path root,
                               bool case_insensitive,
                               const SearchOptions& options = SearchOptions(),
                               const std::stop_token& stop = {});

// The same, walking from `root_fd`, an open O_RDONLY descriptor of `root`
// (the confinement's `open_confined`), so that nothing swapped into the path
// after the confinement check can redirect the walk. An empty `root_fd`
// means `root` does not exist: nothing is found.
Result<std::string> run_search(std::string pattern, std::filesystem::path root, UniqueFd root_fd,
                               bool case_insensitive,
                               const SearchOptions& options = SearchOptions(),
                               const std::stop_token& stop = {});

class SearchTool final : public Tool {
 public:
  ToolDefinition definition() const override;

  // Reads the arguments, confines the path, and runs `run_search` on the
  // blocking pool with `ctx.cancel_token`, waiting for it. Errors: `Parse`
  // (arguments), the confinement's refusals unchanged, `ToolExecution`
  // kInvalidPatternText, `ToolExecution` kSearchTaskPanickedText when the
  // body ends without a result (it panicked, or the turn was cancelled: the
  // search then stops early and "task was cancelled" fills the placeholder).
  Result<std::string> execute(std::string_view arguments, const ToolContext& ctx) const override;

  // read_only, no per-call approval, kind search.
  ToolTraits traits() const override;
};

}  // namespace velmoran::tools
