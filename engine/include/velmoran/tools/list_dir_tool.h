// list_dir: the model sees what one directory holds, without recursion.
//
// One line per entry: a folder's name with "/", a link's name, " -> " and its
// target as stored (never followed, so a link to a folder gets no "/"),
// anything else its bare name; names that are not UTF-8 show U+FFFD. Lines
// are sorted by name bytes (then by line), at most 500 of them, followed by a
// note counting the rest; an empty directory yields "(empty directory)".
// Hidden entries are listed; "." and ".." never are.
//
// Every entry is read and counted, but memory stays bounded by a max-heap of
// the 501 smallest entries seen so far; nothing beyond an entry's type (and a
// link's target) is fetched.
//
// Threading: no state; one instance serves every call from any thread.
// `execute` blocks on the directory reads.
#pragma once

#include <cstddef>
#include <string_view>

#include "velmoran/tools/tool.h"

namespace velmoran::tools {

inline constexpr std::string_view kListDirToolName = "list_dir";
inline constexpr std::string_view kListDirDescription =
    "List the immediate contents of a directory (not recursive). Directories are suffixed with "
    "'/' and symlinks are shown as 'name -> target'. Defaults to the current working directory "
    "if no path is given.";
inline constexpr std::string_view kListDirPathDescription =
    "The directory to list. Defaults to the current working directory if omitted.";

// The most entry lines one listing shows.
inline constexpr std::size_t kListDirEntryLimit = 500;
// The whole result for a directory without entries.
inline constexpr std::string_view kEmptyDirectoryText = "(empty directory)";
// The last line of a cut listing; the placeholder is the number not shown.
inline constexpr std::string_view kMoreEntriesOmittedNote = "... [{} more entries omitted]";

class ListDirTool final : public Tool {
 public:
  ToolDefinition definition() const override;

  // Errors: `Parse` (arguments), the confinement's refusals, `Io` with the
  // system's error when the directory can't be opened or read or an entry's
  // type can't be determined (a regular file: ENOTDIR). A cancelled turn ends
  // a long listing early with `TaskJoin` Cancelled, which the caller drops.
  Result<std::string> execute(std::string_view arguments, const ToolContext& ctx) const override;

  // Read-only, no per-call approval, kind read.
  ToolTraits traits() const override;
};

}  // namespace velmoran::tools
