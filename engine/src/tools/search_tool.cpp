/*
 * Searches a confined file or directory tree for lines matching a pattern and answers with
 * "path:number: text" lines. execute parses the arguments, confines the path and runs the search
 * on a blocking pool tied to the turn's cancel token. search_with compiles the pattern and builds
 * a Walker, starting from a descriptor opened beneath the root when one is given. search_tree
 * hands each file the walker yields to one LineSearcher and appends matches to a Findings until a
 * result or file limit is hit or a stop is requested. compose turns the Findings into the reply,
 * adding a note on which limit ended the search.
 */
#include "velmoran/tools/search_tool.h"

#include <fcntl.h>

#include <charconv>
#include <iterator>
#include <vector>

#include "velmoran/base/blocking_pool.h"
#include "velmoran/base/json_record.h"
#include "velmoran/base/utf8.h"
#include "velmoran/tools/confinement.h"
#include "velmoran/tools/fixed_text.h"
#include "velmoran/tools/line_searcher.h"
#include "velmoran/tools/tool_arguments.h"

namespace velmoran::tools {

namespace {

// Builds the minimal schema each argument needs: a type and a description.
json::Json property(std::string_view type, std::string_view description) {
  json::Json schema = json::Json::object();
  schema["type"] = type;
  schema["description"] = description;
  return schema;
}

// Only "pattern" is required; path and case sensitivity may be left out.
Result<SearchArgs> read_args(const json::Json& value) {
  const auto record = VELMORAN_TRY(json::RecordReader::open(
      value, "SearchArgs",
      {"pattern", json::with_default("path"), json::with_default("case_insensitive")}));
  SearchArgs args;
  args.pattern = VELMORAN_TRY(record.required<std::string>("pattern"));
  args.path = VELMORAN_TRY(record.optional<std::string>("path"));
  args.case_insensitive = VELMORAN_TRY(record.optional<bool>("case_insensitive"));
  return args;
}

// What one search found, and why it ended.
struct Findings {
  // The result lines joined by "\n", built as they are found.
  std::string text;
  // Counts result lines in text, checked against the result limit.
  std::size_t lines = 0;
  // Counts file entries handled, including those that could not be opened.
  std::size_t files_searched = 0;
  bool stopped_by_results = false;
  bool stopped_by_files = false;
  bool cancelled = false;
};

// Checks the stop token before each walk entry; walk errors and anything that is not a
// regular-file entry are passed over. One LineSearcher and one path buffer are reused across
// files.
void search_tree(Walker& walker, const std::string& root, const LineMatcher& matcher,
                 const SearchOptions& options, const std::stop_token& stop, Findings& findings) {
  LineSearcher searcher;
  std::string display_path;
  while (auto item = walker.next()) {
    if (stop.stop_requested()) {
      findings.cancelled = true;
      return;
    }
    // Unreadable directories and ignore files leave their part of the tree out.
    if (!item->has_value()) continue;
    const WalkEntry& entry = item->value();
    if (entry.type != EntryType::File) continue;
    // Checked before a file is searched, so exactly max_files files are handled and the flag is
    // set only when one more file turns up: with a limit of 3 the fourth file entry stops the
    // search.
    if (findings.files_searched >= options.max_files) {
      findings.stopped_by_files = true;
      return;
    }
    // Depth 0 means the root itself is a file, shown as given; other files show their path below
    // the root, with bytes that are not UTF-8 replaced.
    display_path = decode_lossy(entry.depth == 0 ? std::string_view(root) : entry.relative_path());
    // A file that fails to open is skipped quietly but still counts toward the file limit.
    if (auto file = walker.open_file(entry)) {
      // A read error or a line that is not UTF-8 ends this file only; what it
      // gave before stands.
      const auto end = searcher.search(
          file->get(), matcher,
          [&](std::uint64_t number, std::string_view line) {
            // Returning false ends the search of this file only; the callback otherwise returns
            // whether the result limit still has room.
            if (!is_valid_utf8(line)) return false;
            // Large enough for any 64-bit line number, which has at most 20 digits.
            char digits[24];
            const auto written = std::to_chars(std::begin(digits), std::end(digits), number);
            std::string& text = findings.text;
            // Separators go between lines only, so the text never ends in a newline.
            if (findings.lines > 0) text += '\n';
            text += display_path;
            text += ':';
            text.append(digits, written.ptr);
            text += ": ";
            text += trim_end_white_space(line);
            ++findings.lines;
            // With max_results 100 the callback returns false right after the hundredth line.
            return findings.lines < options.max_results;
          },
          stop);
      // Only cancellation ends the whole search; other ends of a file keep what it gave and go on.
      if (end && *end == SearchEnd::Cancelled) {
        findings.cancelled = true;
        return;
      }
    }
    ++findings.files_searched;
    // Checked after each file, so the search ends as soon as a file fills the result limit.
    if (findings.lines >= options.max_results) {
      findings.stopped_by_results = true;
      return;
    }
  }
}

std::string compose(Findings findings, const SearchOptions& options) {
  // With no matches the reply says whether the file limit cut the search short.
  if (findings.lines == 0) {
    return findings.stopped_by_files
               ? fill_placeholders(kNoMatchesFileLimitText, {std::to_string(options.max_files)})
               : std::string(kNoMatchesText);
  }
  // When both limits were reached, only the result-limit note is added.
  if (findings.stopped_by_results) {
    findings.text +=
        fill_placeholders(kResultsTruncatedNote, {std::to_string(options.max_results)});
  } else if (findings.stopped_by_files) {
    findings.text += fill_placeholders(kFileLimitNote, {std::to_string(options.max_files)});
  }
  return std::move(findings.text);
}

Result<std::string> search_with(std::string_view pattern, const std::string& root,
                                std::optional<UniqueFd> root_fd, bool case_insensitive,
                                const SearchOptions& options, const std::stop_token& stop) {
  // A pattern that does not compile becomes a tool error quoting the pattern and the compiler's
  // message.
  auto matcher = LineMatcher::compile(pattern, case_insensitive);
  if (!matcher) {
    return EngineError::tool_execution(
        fill_placeholders(kInvalidPatternText, {pattern, matcher.error().message()}));
  }
  Findings findings;
  // A root descriptor that is present but empty gets the no-matches reply without walking.
  if (root_fd && !*root_fd) return compose(std::move(findings), options);
  // With a descriptor the walker starts from it; without one it opens the root by path itself.
  Walker walker =
      root_fd ? Walker(root, std::move(*root_fd), options.walker) : Walker(root, options.walker);
  search_tree(walker, root, *matcher, options, stop, findings);
  // Cancellation is reported as a cancelled task join, not as partial findings.
  if (findings.cancelled) return TaskJoinError{TaskJoinError::Kind::Cancelled};
  return compose(std::move(findings), options);
}

}  // namespace

Result<SearchArgs> read_search_args(std::string_view arguments) {
  return read_tool_arguments(arguments, read_args);
}

// Searches by path only; the walker opens the root itself.
Result<std::string> run_search(std::string pattern, std::filesystem::path root,
                               bool case_insensitive, const SearchOptions& options,
                               const std::stop_token& stop) {
  return search_with(pattern, root.string(), std::nullopt, case_insensitive, options, stop);
}

// Searches from a root already opened by the caller; root still supplies the displayed path.
Result<std::string> run_search(std::string pattern, std::filesystem::path root, UniqueFd root_fd,
                               bool case_insensitive, const SearchOptions& options,
                               const std::stop_token& stop) {
  return search_with(pattern, root.string(), std::move(root_fd), case_insensitive, options, stop);
}

ToolDefinition SearchTool::definition() const {
  json::Json properties = json::Json::object();
  properties["pattern"] = property("string", kSearchPatternDescription);
  properties["path"] = property("string", kSearchPathDescription);
  properties["case_insensitive"] = property("boolean", kSearchCaseInsensitiveDescription);
  json::Json parameters = json::Json::object();
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  parameters["required"] = json::Json::array({"pattern"});

  std::string description(kSearchDescriptionHead);
  description += " (";
  description += kSearchToolStyle;
  description += ')';
  description += kSearchDescriptionTail;
  return make_tool_definition(std::string(kSearchToolName), std::move(description),
                              std::move(parameters));
}

// Blocks the caller until the pooled task ends, returning its result or an error.
Result<std::string> SearchTool::execute(std::string_view arguments, const ToolContext& ctx) const {
  SearchArgs args = VELMORAN_TRY(read_search_args(arguments));
  ConfinedPath confined = VELMORAN_TRY(confine_tool_path(ctx, args.path.value_or(".")));
  const bool case_insensitive = args.case_insensitive.value_or(false);
  // The body runs on the turn's token: once the turn is cancelled nobody
  // reads the result, so the walk stops instead of keeping a core busy.
  auto task = spawn_blocking(
      [pattern = std::move(args.pattern), confined = std::move(confined),
       case_insensitive](const CancellationToken& token) mutable -> Result<std::string> {
        // Opened beneath the canonical root without following links, so that a
        // link swapped in after the check can't redirect the walk outside.
        auto root_fd = open_confined(confined, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        // A failed open passes an empty descriptor, which search_with answers with the no-matches
        // reply.
        return run_search(std::move(pattern), std::move(confined.path),
                          root_fd ? std::move(root_fd).value() : UniqueFd(), case_insensitive,
                          SearchOptions(), token);
      },
      ctx.cancel_token);
  Result<std::string> result = task.join();
  // A task-join error from the pooled task becomes a tool execution error carrying its text; other
  // errors and successes pass through unchanged.
  if (!result && result.error().kind() == EngineError::Kind::TaskJoin) {
    return EngineError::tool_execution(
        fill_placeholders(kSearchTaskPanickedText, {result.error().task_join()->to_string()}));
  }
  return result;
}

// Read-only and run without asking for approval on each call.
ToolTraits SearchTool::traits() const {
  return ToolTraits{.read_only = true, .per_call_approval = false, .kind = ToolKind::Search};
}

}  // namespace velmoran::tools
