// A directory walker for code search: it visits a tree depth first, one
// thread, in the order the file system lists each directory (nothing is
// sorted), and leaves out what a developer would not want searched.
//
//   Walker walker("/srv/work/project");
//   while (auto item = walker.next()) {
//     if (!item->has_value()) continue;            // a WalkError; the walk goes on
//     const WalkEntry& entry = item->value();
//     if (entry.type == EntryType::File) search(entry.relative_path(), walker.open_file(entry));
//   }
//
// What is yielded: the root first (depth 0), then every entry below it that
// passes the filters, each directory before its contents. The root itself is
// never filtered: a hidden or ignored root is walked, and a root that is a file
// is the one entry. Below the root, in this order:
//
// 1. Hidden entries (names beginning with ".") are left out, and a hidden
//    directory is not entered, so ".git" and ".jj" are never walked.
// 2. Entries the ignore rules below leave out are not yielded, and an ignored
//    directory is not entered (nothing below it can be re-included).
// 3. Symbolic links are yielded as links and never followed, neither to a file
//    nor into a directory, so the walk cannot loop. There is no limit on
//    depth, file size or file-system boundaries.
//
// Ignore rules. A repository is a directory holding an entry named ".git" or
// ".jj"; an entry's repository is the nearest such directory at or above the
// entry's parent. The sources, each read with gitignore.h's syntax:
//
// - ".ignore" files in every directory from the file-system root down to the
//   entry's parent (the root's own parents included), in or out of a
//   repository;
// - ".gitignore" files in the same directories, but only inside a repository
//   and only from the repository's top down (a parent repository's files do
//   not reach into a nested one);
// - the repository's exclude file: "info/exclude" in its ".git" directory, or
//   in the git directory that a ".git" file's "gitdir:" line names (its
//   common directory for a linked work tree);
// - the user's global git ignore file (`find_global_git_ignore`), inside a
//   repository only, its patterns relative to the repository's top.
//
// Each file's patterns are relative to the directory holding it (the exclude
// and global files: the repository's top). Which rule decides, highest first:
//
//   a. a matching pattern of a ".ignore" file; among those files the deepest
//      one with a matching pattern decides;
//   b. otherwise the deepest ".gitignore" with a matching pattern;
//   c. otherwise the exclude file;
//   d. otherwise the global git ignore file;
//
// and within one file the last matching line wins. The decision is ignore or
// keep (a negated "!" pattern keeps); no match keeps. So a "!name" in a
// ".ignore" overrides a "name" in any ".gitignore", while a deeper ".gitignore"
// overrides a shallower one. Ignore files are read when their directory is
// entered (the parents' when the walk starts); one that can't be read is
// reported as a WalkError and counts as empty.
//
// A .ignore or .gitignore that is a symbolic link is not read through (git
// does not follow them either); the exclude and global files are. Patterns
// are case-sensitive.
//
// Threading: a Walker belongs to one thread at a time. It blocks on directory
// reads and keeps at most 32 directories open; a directory it has let go of
// is reopened when the walk comes back to it and must still be the same one
// (device and inode), else the rest of it is reported as a WalkError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/base/error.h"
#include "velmoran/base/result.h"
#include "velmoran/base/unique_fd.h"
#include "velmoran/tools/gitignore.h"

namespace velmoran::tools {

// An entry's own type; a link is a link whatever it points to.
enum class EntryType : std::uint8_t { File, Directory, Symlink, Other };

struct WalkEntry {
  // The root as given, then "/" and the names below it.
  std::string path;
  // Where the part below the root starts in `path` (path.size() for the root).
  std::size_t relative_start = 0;
  EntryType type = EntryType::Other;
  // 0 for the root, 1 for its children, and so on.
  std::size_t depth = 0;

  // The names below the root joined by "/" ("docs/notes.md"); empty for the
  // root itself.
  std::string_view relative_path() const { return std::string_view(path).substr(relative_start); }
  // The last component ("notes.md"); the whole path for the root.
  std::string_view file_name() const;

 private:
  friend class Walker;
  // Borrowed: the open directory holding the entry (-1 for the root). Valid
  // until the walker's next `next()`.
  int parent_fd_ = -1;
};

// A failure met on the way: a directory or ignore file that can't be read,
// an entry whose type can't be read, a directory that changed under the walk.
struct WalkError {
  std::string path;
  IoError error;

  // "{path}: {error}".
  std::string to_string() const;
};

struct WalkerOptions {
  // The user's global git ignore file. Unset (the default): the file
  // `find_global_git_ignore` names when the walk starts. An empty path: none.
  std::optional<std::filesystem::path> global_git_ignore;
};

class Walker {
 public:
  // Walks from `root` (a directory or a file; a link as the root is followed,
  // its target walked). Nothing happens until the first `next()`.
  explicit Walker(std::string root, WalkerOptions options = {});
  // Walks from `root_fd`, an open O_RDONLY descriptor of `root` (as the
  // confinement's `open_confined` gives it); `root` is only the name the
  // entries' paths start with and where the parents' ignore files are looked
  // for.
  Walker(std::string root, UniqueFd root_fd, WalkerOptions options = {});

  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;
  ~Walker();

  // The next entry in walk order, or a failure met on the way (the walk goes
  // on after it), or nothing once the walk is over. A root that can't be
  // opened is one WalkError, then the end. Blocks on directory reads.
  std::optional<Result<WalkEntry, WalkError>> next();

  // Keeps the walk out of the directory that `next()` has just yielded; does
  // nothing after any other entry.
  void skip_current_dir();

  // Opens a `File` entry the last `next()` yielded for reading, relative to
  // its open parent, never following a link and never blocking on a FIFO
  // swapped in meanwhile. Errors: Io with the system's error; ELOOP for a
  // link, EINVAL when the entry is no longer a regular file.
  Result<UniqueFd> open_file(const WalkEntry& entry) const;

 private:
  struct Frame;
  struct Level;

  std::optional<WalkError> enter(const WalkEntry& directory, UniqueFd fd);
  void add_parent_levels();
  Level make_level(int dir_fd, const std::string& dir_path, bool has_ignore, bool has_gitignore,
                   bool has_git);
  bool is_ignored(std::string_view relative_path, bool is_dir) const;
  int frame_fd(Frame& frame);

  std::string root_;
  // Where the part below the root starts in the path of every entry below it.
  std::size_t child_offset_ = 0;
  UniqueFd root_fd_;
  WalkerOptions options_;
  bool started_ = false;
  bool finished_ = false;
  // The directory last yielded, entered on the following `next()` unless
  // skipped.
  std::optional<WalkEntry> pending_dir_;
  std::vector<WalkError> queued_errors_;
  // One frame per directory being listed, deepest last. A stack, not a queue:
  // depth first keeps memory to one listing per level.
  std::vector<std::unique_ptr<Frame>> frames_;
  // The root's parents that hold ignore files or are repositories (outermost
  // first), then one level per frame.
  std::vector<Level> levels_;
  // How many of `levels_` are repositories.
  std::size_t git_levels_ = 0;
  std::shared_ptr<const Gitignore> global_;
};

// The user's global git ignore file, as git finds it: core.excludesFile from
// $XDG_CONFIG_HOME/git/config (or ~/.config/git/config) and then ~/.gitconfig
// (the later file wins; a leading "~/" means $HOME, a relative path is taken
// as it stands), else
// $XDG_CONFIG_HOME/git/ignore, else ~/.config/git/ignore. System-wide and
// repository configuration and include directives are not read. Nothing when
// no candidate can be named (no HOME). The file need not exist. Blocks on
// reading the two configuration files.
std::optional<std::filesystem::path> find_global_git_ignore();

// core.excludesFile from the text of one git configuration file, as written
// (quotes and escapes resolved, "~" not expanded); nothing when the text does
// not set it.
std::optional<std::string> excludes_file_from_git_config(std::string_view text);

}  // namespace velmoran::tools
