/*
 * Keeps file paths given to tools inside the working folder. confine_tool_path resolves an
 * argument against the current folder and normalises it lexically. It then checks the canonical
 * form of the path, or of its nearest existing ancestor, against the canonical working folder. It
 * returns the path, the root and the route below the root. open_confined_entry and open_confined
 * then walk that route from a descriptor of the root, one name at a time with O_NOFOLLOW, so a
 * link put in place after the check is refused rather than followed.
 */
#include "velmoran/tools/confinement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "velmoran/base/utf8.h"
#include "velmoran/tools/fixed_text.h"

namespace velmoran::tools {

namespace {

// realpath(3): absolute, every link resolved; the path must exist.
Result<std::string> canonical_path(const std::string& path) {
  // realpath with a null buffer allocates the result, which the unique_ptr frees; on failure errno
  // is reported.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) return IoError::from_errno(errno);
  return std::string(resolved.get());
}

// stat follows links, so a link whose target is missing counts as absent.
bool exists_following_links(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// `names` below "/" as one absolute path text.
std::string absolute_path_of(const std::vector<std::string>& names, std::size_t count) {
  if (count == 0) return "/";
  std::string path;
  for (std::size_t name_idx = 0; name_idx < count; ++name_idx) {
    path += '/';
    path += names[name_idx];
  }
  return path;
}

// The route from `root` to `path`, which lies inside it; empty for the root.
std::string relative_to(const std::string& path, const std::string& root) {
  // For root "/w" and path "/w/a/b" it skips three characters and gives "a/b"; for root "/" only
  // the slash is skipped.
  if (path.size() <= root.size()) return {};
  const std::size_t skip = root == "/" ? 1 : root.size() + 1;
  return path.substr(skip);
}

// The names of an absolute path after lexical normalisation: "." dropped,
// ".." removes the previous name and does nothing at the root.
std::vector<std::string> normalised_names(std::string_view joined) {
  std::vector<std::string> names;
  std::size_t start = 0;
  // Running up to the size inclusive handles the last part after the final slash, and empty parts
  // from "//" are dropped; "/w/a/../b/./c" gives w, b, c.
  while (start <= joined.size()) {
    std::size_t end = joined.find('/', start);
    if (end == std::string_view::npos) end = joined.size();
    const std::string_view part = joined.substr(start, end - start);
    if (part == "..") {
      if (!names.empty()) names.pop_back();
    } else if (!part.empty() && part != ".") {
      names.emplace_back(part);
    }
    start = end + 1;
  }
  return names;
}

std::string shown(const std::filesystem::path& directory) {
  return decode_lossy(directory.native());
}

EngineError inaccessible(const std::filesystem::path& directory) {
  return EngineError::tool_execution(
      fill_placeholders(kDirectoryInaccessibleText, {shown(directory)}));
}

EngineError outside(std::string_view argument, const ToolContext& ctx) {
  return EngineError::tool_execution(
      fill_placeholders(kPathOutsideWorkDirText, {argument, shown(ctx.work_dir)}));
}

}  // namespace

// A leading slash becomes a "/" component. Empty and "." parts are dropped but ".." stays, so
// "/a//./b" gives "/", "a", "b".
std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> components;
  std::size_t start = 0;
  if (!path.empty() && path.front() == '/') {
    components.emplace_back("/");
    start = 1;
  }
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") components.emplace_back(part);
    start = end + 1;
  }
  return components;
}

// Compares whole components, so "/work2" is not inside "/work". Nothing is resolved here, which is
// why this file passes it canonical paths.
bool is_inside(std::string_view path, std::string_view directory) {
  const std::vector<std::string> parts = path_components(path);
  const std::vector<std::string> directory_parts = path_components(directory);
  if (directory_parts.size() > parts.size()) return false;
  for (std::size_t part_idx = 0; part_idx < directory_parts.size(); ++part_idx) {
    if (parts[part_idx] != directory_parts[part_idx]) return false;
  }
  return true;
}

Result<ConfinedPath> confine_tool_path(const ToolContext& ctx, std::string_view argument) {
  auto root_result = canonical_path(ctx.work_dir.native());
  if (!root_result) return inaccessible(ctx.work_dir);
  const std::string root = std::move(root_result).value();

  std::string base;
  // When the current folder equals the working folder component by component, the canonical root
  // serves as the base and a second realpath is spared.
  if (path_components(ctx.cwd.native()) == path_components(ctx.work_dir.native())) {
    base = root;
  } else {
    auto cwd_result = canonical_path(ctx.cwd.native());
    if (!cwd_result) return inaccessible(ctx.cwd);
    base = std::move(cwd_result).value();
  }

  std::string joined;
  if (!argument.empty() && argument.front() == '/') {
    joined = argument;
  } else {
    joined = base;
    joined += '/';
    joined += argument;
  }
  // Normalisation works on names as written, so "link/.." drops "link" instead of reaching the
  // parent of the link's target.
  const std::vector<std::string> names = normalised_names(joined);
  const std::string normalised = absolute_path_of(names, names.size());

  if (exists_following_links(normalised)) {
    std::string canonical = VELMORAN_TRY(canonical_path(normalised));
    if (!is_inside(canonical, root)) return outside(argument, ctx);
    // below_root is taken from the canonical path, so every link in it is already resolved.
    std::string below = relative_to(canonical, root);
    return ConfinedPath{std::move(canonical), root, std::move(below)};
  }

  struct stat link_status {};
  // A link whose target is missing is refused instead of being treated as a new file to create
  // through it.
  if (::lstat(normalised.c_str(), &link_status) == 0 && S_ISLNK(link_status.st_mode)) {
    return EngineError::tool_execution(
        fill_placeholders(kDanglingSymlinkText, {argument, shown(ctx.work_dir)}));
  }

  // The nearest ancestor that exists decides; the names below it are still
  // to be created and stay as written.
  for (std::size_t kept = names.size(); kept-- > 0;) {
    // Starts one name short of the full path, which is known not to exist. For root "/w" and
    // "/w/new/f.txt" with only "/w" existing, below_root becomes "new/f.txt".
    const std::string ancestor = absolute_path_of(names, kept);
    if (!exists_following_links(ancestor)) continue;
    const std::string canonical_ancestor = VELMORAN_TRY(canonical_path(ancestor));
    if (!is_inside(canonical_ancestor, root)) return outside(argument, ctx);
    std::filesystem::path below(relative_to(canonical_ancestor, root));
    for (std::size_t name_idx = kept; name_idx < names.size(); ++name_idx) {
      below /= names[name_idx];
    }
    // The normalised path is returned as it stands, since part of it does not exist yet.
    return ConfinedPath{normalised, root, std::move(below)};
  }
  return EngineError::tool_execution(fill_placeholders(kNoAccessibleAncestorText, {argument}));
}

Result<std::filesystem::path> resolve_tool_path(const ToolContext& ctx, std::string_view argument) {
  ConfinedPath confined = VELMORAN_TRY(confine_tool_path(ctx, argument));
  return std::move(confined.path);
}

// Returns a descriptor of the last folder and the final name, which stays unopened; an empty route
// gives the root itself with ".". Each intermediate name must be a real directory and is opened
// relative to the one before.
Result<ConfinedEntry> open_confined_entry(const ConfinedPath& confined, bool create_missing) {
  UniqueFd folder(::open(confined.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return IoError::from_errno(errno);
  const std::vector<std::string> names = path_components(confined.below_root.native());
  if (names.empty()) return ConfinedEntry{std::move(folder), "."};
  for (std::size_t name_idx = 0; name_idx + 1 < names.size(); ++name_idx) {
    const char* name = names[name_idx].c_str();
    constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(::openat(folder.get(), name, kFolderFlags));
    if (!next && errno == ENOENT && create_missing) {
      // The mode is subject to the process umask. EEXIST is tolerated, so a folder created
      // concurrently is simply opened.
      if (::mkdirat(folder.get(), name, 0777) != 0 && errno != EEXIST) {
        return IoError::from_errno(errno);
      }
      next = UniqueFd(::openat(folder.get(), name, kFolderFlags));
    }
    if (!next) return IoError::from_errno(errno);
    folder = std::move(next);
  }
  return ConfinedEntry{std::move(folder), names.back()};
}

Result<UniqueFd> open_confined(const ConfinedPath& confined, int flags) {
  ConfinedEntry entry = VELMORAN_TRY(open_confined_entry(confined, false));
  // The caller's flags get O_NOFOLLOW and O_CLOEXEC added, so a link as the final name makes the
  // open fail.
  UniqueFd file(::openat(entry.folder.get(), entry.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return IoError::from_errno(errno);
  return file;
}

}  // namespace velmoran::tools
