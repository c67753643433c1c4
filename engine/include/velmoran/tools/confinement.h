// Confining the file tools' path arguments to the agent's work directory.
//
// Every built-in tool that takes a path (read_file, write_file, edit_file,
// list_dir, search) passes its argument through `resolve_tool_path` (or
// `confine_tool_path`, which also keeps what the opening helpers below need)
// before it touches the file system. It is the one place where confinement is
// decided:
//
// 1. The work directory (`ToolContext::work_dir`) is made canonical (all links
//    resolved); it is the root everything must lie inside.
// 2. A relative argument is joined to the canonical session working directory
//    (`ToolContext::cwd`); one starting with "/" is taken as it is. No "~" or
//    variable expansion.
// 3. The joined path is normalised as text: "." dropped, ".." removes the
//    previous component ("/.." is "/"), so link/../x is x beside link.
// 4. An existing path is made canonical and must lie inside the root, compared
//    component by component (/srv/work2 is not inside /srv/work). A link whose
//    target can't be reached is refused as dangling. For a new path the
//    nearest existing ancestor is made canonical and must lie inside; the
//    components that don't exist yet stay as written.
//
// The path the resolver returns is checked at one moment; a link swapped in
// afterwards would redirect a plain open(). The tools therefore open what they
// touch with the helpers below: from a descriptor of the canonical root, one
// component at a time with O_NOFOLLOW, along the link-free route the check
// saw. A component that has become a link since then makes the open fail
// (ELOOP or ENOTDIR) instead of leading outside.
//
// Threading: no state; every function may be called from any thread. All of
// them block on file-system queries.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/base/result.h"
#include "velmoran/base/unique_fd.h"
#include "velmoran/tools/tool.h"

namespace velmoran::tools {

// The four refusals, each the whole message of an `EngineError::ToolExecution`.
// Directories are shown as held in the context (invalid UTF-8 as U+FFFD), the
// path as the model sent it.
// Placeholder: the work or session working directory that can't be made canonical.
inline constexpr std::string_view kDirectoryInaccessibleText = "directory '{}' is inaccessible";
// Placeholders: the argument, the work directory.
inline constexpr std::string_view kPathOutsideWorkDirText =
    "path '{}' is outside the work directory '{}'";
// Placeholders: the argument, the work directory.
inline constexpr std::string_view kDanglingSymlinkText =
    "path '{}' is a dangling symlink (work directory: '{}')";
// Placeholder: the argument.
inline constexpr std::string_view kNoAccessibleAncestorText =
    "path '{}' has no accessible ancestor within the filesystem";

// An argument that passed confinement.
struct ConfinedPath {
  // The absolute path the tool reports and hands to the client: canonical for
  // an existing path, the normalised text for a new one.
  std::filesystem::path path;
  // The canonical work directory at the time of the check.
  std::filesystem::path root;
  // The route from `root` to the target, free of links and of "." and ".."
  // when checked: the canonical part of the nearest existing ancestor (the
  // target itself when it exists) followed by the components still to be
  // created. Empty when the target is the root itself.
  std::filesystem::path below_root;
};

// Resolves and confines `argument` as described at the top of this file.
// Errors: `ToolExecution` with one of the four texts above; `Io` with the
// system's error when a path that stat() found can't be made canonical (it
// vanished in between).
Result<ConfinedPath> confine_tool_path(const ToolContext& ctx, std::string_view argument);

// `confine_tool_path(ctx, argument).path`: the absolute path the tool may use.
Result<std::filesystem::path> resolve_tool_path(const ToolContext& ctx, std::string_view argument);

// The parts of `path` compared by `is_inside`: "/" for the root, then each
// name; repeated and trailing separators and "." add nothing.
std::vector<std::string> path_components(std::string_view path);

// True when `path` is `directory` or lies below it, by whole components.
bool is_inside(std::string_view path, std::string_view directory);

// A folder opened beneath the root, and the entry of it a tool means.
struct ConfinedEntry {
  // The folder holding the entry (an O_PATH descriptor).
  UniqueFd folder;
  // The entry's name in `folder`; "." when the target is the root itself.
  std::string name;
};

// Opens the folder that holds the target, walking `below_root` from a fresh
// descriptor of `confined.root` without following any link. With
// `create_missing`, folders on the way that don't exist are created
// (permission bits 0777 less the umask; existing ones are fine). Errors: Io
// (ENOENT or ENOTDIR for a missing or non-folder component, ELOOP for a
// component that is a link, or whatever mkdir reports).
Result<ConfinedEntry> open_confined_entry(const ConfinedPath& confined, bool create_missing);

// Opens the target itself with `flags` (O_RDONLY, O_DIRECTORY, ...; O_NOFOLLOW
// and O_CLOEXEC are added), never following a link on the way or at the end.
// Errors: Io with the system's error.
Result<UniqueFd> open_confined(const ConfinedPath& confined, int flags);

}  // namespace velmoran::tools
