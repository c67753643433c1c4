/*
 * Walks a file or directory tree depth first, yielding the root and then every entry that is
 * neither hidden nor ignored, with failures reported among the entries. next() drives it: the
 * first call stats the root, and each directory returned is kept pending and entered on the
 * following call unless skip_current_dir drops it. Entering reads the whole listing with
 * getdents64 into a Frame and pushes a Level holding that directory's ignore rules; levels for
 * ancestors of the root sit below them. is_ignored checks levels innermost first, ranking .ignore
 * above .gitignore, then info/exclude, then the global excludes file. Failures found along the way
 * wait in queued_errors_ and come out before the next entry.
 */
#include "velmoran/tools/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace velmoran::tools {

namespace {

// Directory levels deeper than this many below the shallowest open one give
// their descriptor back and reopen it (checked by device and inode) when the
// walk returns to them, so a deep tree cannot exhaust descriptors.
constexpr std::size_t kMaxOpenFrames = 32;
// Bytes asked of getdents64 at a time.
constexpr std::size_t kListingBufferSize = 32 * 1024;

// A listed entry with one of these names makes enter flag the directory for loading rules or as a
// repository; ".jj" marks a repository just as ".git" does.
constexpr std::string_view kIgnoreFileName = ".ignore";
constexpr std::string_view kGitignoreFileName = ".gitignore";
constexpr std::string_view kGitEntryName = ".git";
constexpr std::string_view kJujutsuEntryName = ".jj";
constexpr std::string_view kGitdirPrefix = "gitdir:";

// Reported when a reopened directory is no longer the one the walk left, by device or inode.
constexpr std::string_view kDirectoryChangedText = "the directory changed during the walk";

// Sockets, devices and FIFOs all become Other.
EntryType type_from_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::File;
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::Other;
}

// DT_UNKNOWN gives nothing so the caller falls back to fstatat; any other unlisted type is Other.
std::optional<EntryType> type_from_dirent(unsigned char d_type) {
  switch (d_type) {
    case DT_REG:
      return EntryType::File;
    case DT_DIR:
      return EntryType::Directory;
    case DT_LNK:
      return EntryType::Symlink;
    case DT_UNKNOWN:
      return std::nullopt;
    default:
      return EntryType::Other;
  }
}

// No second slash is added when the directory already ends in one: "/" and "a" give "/a", "src"
// and "a" give "src/a".
std::string join_path(std::string_view directory, std::string_view name) {
  std::string path;
  path.reserve(directory.size() + 1 + name.size());
  path += directory;
  if (!directory.ends_with('/')) path += '/';
  path += name;
  return path;
}

// Reads to end of file and retries reads interrupted by a signal. O_NONBLOCK and O_NOCTTY keep the
// open from waiting on a FIFO or taking a terminal as the controlling one.
Result<std::string> read_small_file(int dir_fd, const std::string& name) {
  UniqueFd file(::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) return IoError::from_errno(errno);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    if (count == 0) return text;
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

// Only space, tab, CR and LF count as blanks.
std::string_view trim_ascii(std::string_view text) {
  const auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_blank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back()))
    text.remove_suffix(1);
  return text;
}

// An absolute path stands as it is; a relative one is taken from base.
std::string resolve_against(std::string_view base, std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  return join_path(base, path);
}

// Only ASCII letters change, so multibyte UTF-8 sequences pass through untouched.
std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

}  // namespace

// For the root entry, whose relative part starts at or past the end of its path, the whole path is
// the name; otherwise it is the text after the last slash of the relative path, so "a/b.txt" gives
// "b.txt".
std::string_view WalkEntry::file_name() const {
  if (relative_start >= path.size()) return path;
  const std::string_view below = relative_path();
  const std::size_t slash = below.rfind('/');
  return slash == std::string_view::npos ? below : below.substr(slash + 1);
}

// Formats as "path: error".
std::string WalkError::to_string() const {
  return path + ": " + error.to_string();
}

// One directory being walked; the frames form a stack from the root down to the directory now
// being listed.
struct Walker::Frame {
  struct Item {
    // Where one name lies in names, with the type the listing gave for it.
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    unsigned char d_type = DT_UNKNOWN;
  };

  std::string path;
  std::size_t depth = 0;
  UniqueFd fd;
  // Device and inode taken on entry let frame_fd check that a reopened path is still the same
  // directory.
  dev_t device = 0;
  ino_t inode = 0;
  // The listing, read whole on entry so that one descriptor per level is
  // enough: the names back to back, and where each one lies.
  std::string names;
  std::vector<Item> items;
  // Index of the next item to return; at items.size() the frame is done.
  std::size_t next = 0;
};

// Ignore rules from one directory, either a directory of the walk (paired with a frame) or an
// ancestor of the root; a null rule set means the file was missing or empty.
struct Walker::Level {
  std::shared_ptr<const Gitignore> ignore;
  std::shared_ptr<const Gitignore> gitignore;
  std::shared_ptr<const Gitignore> exclude;
  bool has_git = false;
  // A parent of the root: paths below the root are prefixed with `to_root`
  // (the names from this directory down to the root).
  bool is_parent = false;
  std::string to_root;
  // A directory of the walk: the length of its own path below the root,
  // which is cut off the front (0 for the root).
  std::size_t below_root_length = 0;

  // Ancestors for which this is false are not kept.
  bool has_rules() const { return ignore || gitignore || exclude || has_git; }

  // `relative_path` (below the walk's root) as seen from this directory.
  std::string_view relative_to(std::string_view relative_path, std::string& scratch) const {
    // A root of "/home/u/proj" seen from its parent "/home/u" has to_root "proj", so "src/a.c"
    // becomes "proj/src/a.c".
    if (is_parent) {
      scratch = to_root;
      scratch += '/';
      scratch += relative_path;
      return scratch;
    }
    // A walked directory whose own path below the root is "src" (length 3) sees "src/a.c" as
    // "a.c", cutting the name and its slash.
    if (below_root_length == 0) return relative_path;
    return relative_path.substr(below_root_length + 1);
  }
};

// With no descriptor, next() opens the root by path on its first call.
Walker::Walker(std::string root, WalkerOptions options)
    : Walker(std::move(root), UniqueFd(), std::move(options)) {}

Walker::Walker(std::string root, UniqueFd root_fd, WalkerOptions options)
    : root_(std::move(root)), root_fd_(std::move(root_fd)), options_(std::move(options)) {
  // Trailing slashes go except for a lone "/": "src//" becomes "src".
  while (root_.size() > 1 && root_.ends_with('/'))
    root_.pop_back();
  // An empty root is the current directory. (Appended, not assigned: GCC 12
  // reports a false -Wrestrict for assigning the literal here.)
  if (root_.empty()) root_.push_back('.');
  // Where the relative part of a child's path begins: "src" gives 4, while "/" gives 1 since
  // join_path adds no slash after it.
  child_offset_ = root_.size() + (root_.ends_with('/') ? 0 : 1);
}

Walker::~Walker() = default;

// Queued errors always come first, so a failure found while entering a directory or loading rules
// is reported before any entry after it.
std::optional<Result<WalkEntry, WalkError>> Walker::next() {
  if (!queued_errors_.empty()) {
    WalkError error = std::move(queued_errors_.front());
    queued_errors_.erase(queued_errors_.begin());
    return Result<WalkEntry, WalkError>(std::move(error));
  }
  if (finished_) return std::nullopt;
  // A directory root is returned now and entered on the next call; any other root is the only
  // entry.
  if (!started_) {
    started_ = true;
    if (!root_fd_) {
      root_fd_ = UniqueFd(::open(root_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
      if (!root_fd_) {
        finished_ = true;
        return Result<WalkEntry, WalkError>(WalkError{root_, IoError::from_errno(errno)});
      }
    }
    struct stat status {};
    if (::fstat(root_fd_.get(), &status) != 0) {
      finished_ = true;
      return Result<WalkEntry, WalkError>(WalkError{root_, IoError::from_errno(errno)});
    }
    WalkEntry entry;
    entry.path = root_;
    entry.relative_start = root_.size();
    entry.type = type_from_mode(status.st_mode);
    if (entry.type == EntryType::Directory) {
      pending_dir_ = entry;
    } else {
      finished_ = true;
    }
    return Result<WalkEntry, WalkError>(std::move(entry));
  }

  // Entered only now, after the caller has seen the directory and had the chance to call
  // skip_current_dir.
  if (pending_dir_) {
    WalkEntry directory = std::move(*pending_dir_);
    pending_dir_.reset();
    UniqueFd fd;
    // The root's descriptor moves into its frame, and ancestor levels are added once, before the
    // root's own level.
    if (directory.depth == 0) {
      fd = std::move(root_fd_);
      add_parent_levels();
    } else {
      // Opened beneath the parent's descriptor with O_NOFOLLOW, so a directory swapped for a link
      // since it was listed fails to open and is not followed.
      fd = UniqueFd(::openat(directory.parent_fd_, std::string(directory.file_name()).c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      // The directory is reported and left out; its siblings follow on the next call.
      if (!fd) {
        return Result<WalkEntry, WalkError>(WalkError{directory.path, IoError::from_errno(errno)});
      }
    }
    if (auto error = enter(directory, std::move(fd))) {
      return Result<WalkEntry, WalkError>(std::move(*error));
    }
    // Rule files that could not be read are reported before the directory's entries.
    if (!queued_errors_.empty()) return next();
  }

  while (!frames_.empty()) {
    Frame& frame = *frames_.back();
    // A finished frame is dropped along with its level, keeping the walked part of levels_ paired
    // with frames_ and the repository count in step.
    if (frame.next >= frame.items.size()) {
      frames_.pop_back();
      if (levels_.back().has_git) --git_levels_;
      levels_.pop_back();
      continue;
    }
    const Frame::Item item = frame.items[frame.next++];
    const std::string_view name(frame.names.data() + item.offset, item.length);
    // Hidden entries are never walked; checked first so ".git" costs nothing.
    if (name.front() == '.') continue;

    // The descriptor may have been given back; frame_fd reopens it and queues the reason when it
    // can't.
    const int dir_fd = frame_fd(frame);
    if (dir_fd < 0) {
      // The rest of this directory can't be reached; report why.
      frame.next = frame.items.size();
      return next();
    }
    WalkEntry entry;
    entry.path = join_path(frame.path, name);
    // Every path is built downward from root_, so the relative part starts at the same place at
    // any depth.
    entry.relative_start = child_offset_;
    entry.depth = frame.depth + 1;
    // Kept so the directory or file can be opened beneath its parent; it stays valid only while
    // that frame holds its descriptor.
    entry.parent_fd_ = dir_fd;
    if (auto type = type_from_dirent(item.d_type)) {
      entry.type = *type;
    } else {
      struct stat status {};
      if (::fstatat(dir_fd, std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return Result<WalkEntry, WalkError>(WalkError{entry.path, IoError::from_errno(errno)});
      }
      entry.type = type_from_mode(status.st_mode);
    }
    // Ignored files are skipped and ignored directories are neither returned nor entered.
    if (is_ignored(entry.relative_path(), entry.type == EntryType::Directory)) continue;
    if (entry.type == EntryType::Directory) pending_dir_ = entry;
    return Result<WalkEntry, WalkError>(std::move(entry));
  }
  finished_ = true;
  // Errors queued in the last steps still come out before the end of the walk.
  if (!queued_errors_.empty()) return next();
  return std::nullopt;
}

// Affects only the directory returned by the last next(); once the next call has entered it, this
// does nothing.
void Walker::skip_current_dir() {
  pending_dir_.reset();
}

// Hands the caller its own descriptor for a regular file; anything else fails with EINVAL.
Result<UniqueFd> Walker::open_file(const WalkEntry& entry) const {
  UniqueFd file;
  // The root file reuses the root's descriptor: the duplicate shares its file offset, so it is
  // rewound to start at the first byte.
  if (entry.depth == 0) {
    if (!root_fd_) return IoError::from_errno(EBADF);
    file = UniqueFd(::fcntl(root_fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!file) return IoError::from_errno(errno);
    if (::lseek(file.get(), 0, SEEK_SET) < 0) return IoError::from_errno(errno);
  } else {
    // O_NOFOLLOW makes a file replaced by a link since the listing fail to open.
    file = UniqueFd(::openat(entry.parent_fd_, std::string(entry.file_name()).c_str(),
                             O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!file) return IoError::from_errno(errno);
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return IoError::from_errno(errno);
  if (!S_ISREG(status.st_mode)) return IoError::from_errno(EINVAL);
  return file;
}

// Reads the whole listing before anything is returned, so the descriptor's read position is never
// needed again and can be closed and reopened later.
std::optional<WalkError> Walker::enter(const WalkEntry& directory, UniqueFd fd) {
  const std::string& path = directory.path;
  auto frame = std::make_unique<Frame>();
  frame->path = path;
  frame->depth = directory.depth;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return WalkError{path, IoError::from_errno(errno)};
  frame->device = status.st_dev;
  frame->inode = status.st_ino;

  bool has_ignore = false;
  bool has_gitignore = false;
  bool has_git = false;
  // Aligned so records in the buffer can be read as dirent64 structures.
  alignas(struct dirent64) char buffer[kListingBufferSize];
  for (;;) {
    const ssize_t count = ::getdents64(fd.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return WalkError{path, IoError::from_errno(errno)};
    }
    if (count == 0) break;
    // Records vary in length; d_reclen gives each one's size.
    for (ssize_t offset = 0; offset < count;) {
      const auto* record = reinterpret_cast<const struct dirent64*>(buffer + offset);
      offset += record->d_reclen;
      const std::string_view name(record->d_name);
      if (name == "." || name == "..") continue;
      // These flags tell make_level which rule files to try, with no extra lookups for directories
      // that have none.
      if (name == kIgnoreFileName) has_ignore = true;
      if (name == kGitignoreFileName) has_gitignore = true;
      if (name == kGitEntryName || name == kJujutsuEntryName) has_git = true;
      frame->items.push_back(Frame::Item{static_cast<std::uint32_t>(frame->names.size()),
                                         static_cast<std::uint32_t>(name.size()), record->d_type});
      frame->names += name;
    }
  }

  Level level = make_level(fd.get(), path, has_ignore, has_gitignore, has_git);
  // The root's relative path is empty, giving 0.
  level.below_root_length = directory.relative_path().size();
  frame->fd = std::move(fd);
  // Counts the levels on the stack that mark a repository; the pop in next() undoes this.
  if (level.has_git) ++git_levels_;
  levels_.push_back(std::move(level));
  frames_.push_back(std::move(frame));
  // Keeps at most 32 descriptors open: when the 33rd frame is pushed, frame 0 closes its
  // descriptor; at 34, frame 1 does. frame_fd reopens them when the walk returns.
  if (frames_.size() > kMaxOpenFrames) frames_[frames_.size() - 1 - kMaxOpenFrames]->fd.reset();
  return std::nullopt;
}

// Reopens by the stored path without following a final link, and accepts the result only if device
// and inode match those recorded on entry; otherwise it queues an error and returns -1.
int Walker::frame_fd(Frame& frame) {
  if (frame.fd) return frame.fd.get();
  UniqueFd fd(::open(frame.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    queued_errors_.push_back(WalkError{frame.path, IoError::from_errno(errno)});
    return -1;
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || status.st_dev != frame.device ||
      status.st_ino != frame.inode) {
    queued_errors_.push_back(WalkError{
        frame.path,
        IoError::custom(std::errc::no_such_file_or_directory, std::string(kDirectoryChangedText))});
    return -1;
  }
  frame.fd = std::move(fd);
  return frame.fd.get();
}

Walker::Level Walker::make_level(int dir_fd, const std::string& dir_path, bool has_ignore,
                                 bool has_gitignore, bool has_git) {
  Level level;
  level.has_git = has_git;
  // Failures other than a missing file are queued with the file's path; an empty rule file counts
  // as no file.
  auto load = [&](const std::string& name, bool follow_link) -> std::shared_ptr<const Gitignore> {
    auto read = Gitignore::read_file(dir_fd, name, follow_link);
    if (!read) {
      // A missing file is the common case of the probes, not a fault.
      if (!read.error().is_not_found()) {
        // A name starting with "/" is already a full path.
        queued_errors_.push_back(
            WalkError{name.starts_with('/') ? name : join_path(dir_path, name), read.error()});
      }
      return nullptr;
    }
    if (read->empty()) return nullptr;
    return std::make_shared<const Gitignore>(std::move(read).value());
  };
  if (has_ignore) level.ignore = load(std::string(kIgnoreFileName), false);
  // A .gitignore only ever applies inside a repository.
  const bool in_repository = has_git || git_levels_ > 0;
  if (has_gitignore && in_repository)
    level.gitignore = load(std::string(kGitignoreFileName), false);
  if (has_git) {
    struct stat status {};
    const std::string git_entry(kGitEntryName);
    if (::fstatat(dir_fd, git_entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(status.st_mode)) {
        // Links are followed here, unlike for the directory's own rule files.
        level.exclude = load(git_entry + "/info/exclude", true);
      } else if (S_ISREG(status.st_mode)) {
        // A linked work tree or a submodule: ".git" names the git directory,
        // whose "commondir" (when there is one) holds the shared info/.
        auto pointer = read_small_file(dir_fd, git_entry);
        const std::string_view text = pointer ? trim_ascii(*pointer) : std::string_view();
        if (text.starts_with(kGitdirPrefix)) {
          const std::string git_dir =
              resolve_against(dir_path, trim_ascii(text.substr(kGitdirPrefix.size())));
          std::string common_dir = git_dir;
          // Without a readable commondir, info/exclude is looked for in the git directory itself;
          // a relative commondir is taken from the git directory.
          if (auto common = read_small_file(AT_FDCWD, join_path(git_dir, "commondir"))) {
            common_dir = resolve_against(git_dir, trim_ascii(*common));
          }
          level.exclude = load(join_path(common_dir, "info/exclude"), true);
        }
      }
    }
  }
  return level;
}

// Runs once, when the root is entered: it loads the global excludes file and pushes a level for
// each ancestor of the root that has rules or marks a repository, outermost first, so they lie
// below every walked level.
void Walker::add_parent_levels() {
  std::error_code error;
  std::string absolute = std::filesystem::absolute(root_, error).lexically_normal().string();
  // If the root can't be made absolute, neither the global file nor any ancestor rules are loaded.
  if (error) return;
  while (absolute.size() > 1 && absolute.ends_with('/'))
    absolute.pop_back();

  // A path given in the options is used as is; otherwise it is looked up once and kept in
  // options_.
  if (!options_.global_git_ignore) options_.global_git_ignore = find_global_git_ignore();
  if (!options_.global_git_ignore->empty()) {
    auto read = Gitignore::read_file(AT_FDCWD, options_.global_git_ignore->string(), true);
    // An empty global file gives no rules; a missing one is not an error.
    if (read && !read->empty()) {
      global_ = std::make_shared<const Gitignore>(std::move(read).value());
    } else if (!read && !read.error().is_not_found()) {
      queued_errors_.push_back(WalkError{options_.global_git_ignore->string(), read.error()});
    }
  }

  // Every proper ancestor of the root, outermost first.
  std::vector<std::string> parents;
  // Each slash ends one ancestor: "/home/u/proj" gives "/", "/home" and "/home/u", never the root
  // itself.
  for (std::size_t slash = absolute.find('/');
       slash != std::string::npos && slash < absolute.size();
       slash = absolute.find('/', slash + 1)) {
    parents.push_back(slash == 0 ? "/" : absolute.substr(0, slash));
  }
  // The filesystem root has no ancestors.
  if (absolute == "/") parents.clear();
  for (const std::string& parent : parents) {
    // Ancestors that can't be opened are passed over without an error.
    UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) continue;
    struct stat status {};
    // ".git" or ".jj" of any type marks a repository.
    const bool has_git = ::fstatat(fd.get(), std::string(kGitEntryName).c_str(), &status,
                                   AT_SYMLINK_NOFOLLOW) == 0 ||
                         ::fstatat(fd.get(), std::string(kJujutsuEntryName).c_str(), &status,
                                   AT_SYMLINK_NOFOLLOW) == 0;
    // The ancestor's listing is not read, so both rule files are tried; load treats a missing one
    // as absent.
    Level level = make_level(fd.get(), parent, true, true, has_git);
    level.is_parent = true;
    // The path from this ancestor down to the root: "/home" gives "u/proj" and "/" gives
    // "home/u/proj".
    level.to_root = absolute.substr(parent.size() + (parent == "/" ? 0 : 1));
    if (!level.has_rules()) continue;
    if (level.has_git) ++git_levels_;
    levels_.push_back(std::move(level));
  }
}

// Scans levels innermost first. The first .ignore that matches decides at once. .gitignore and
// info/exclude are read only from levels up to and including the nearest repository, the innermost
// match of each winning, with .gitignore ranked above exclude. Failing both, the global file is
// matched against the path as seen from that repository. Nothing matching means not ignored.
bool Walker::is_ignored(std::string_view relative_path, bool is_dir) const {
  const bool any_git = git_levels_ > 0;
  IgnoreMatch from_gitignore = IgnoreMatch::None;
  IgnoreMatch from_exclude = IgnoreMatch::None;
  const Level* repository = nullptr;
  bool saw_git = false;
  std::string scratch;
  for (auto level = levels_.rbegin(); level != levels_.rend(); ++level) {
    if (level->ignore) {
      const IgnoreMatch match =
          level->ignore->matched(level->relative_to(relative_path, scratch), is_dir);
      // A .ignore match outranks every other source.
      if (match != IgnoreMatch::None) return match == IgnoreMatch::Ignore;
    }
    if (any_git && !saw_git) {
      if (from_gitignore == IgnoreMatch::None && level->gitignore) {
        from_gitignore =
            level->gitignore->matched(level->relative_to(relative_path, scratch), is_dir);
      }
      if (from_exclude == IgnoreMatch::None && level->exclude) {
        from_exclude = level->exclude->matched(level->relative_to(relative_path, scratch), is_dir);
      }
    }
    // The innermost repository level, whose directory the global patterns are matched from.
    if (level->has_git && repository == nullptr) repository = &*level;
    saw_git = saw_git || level->has_git;
  }
  if (from_gitignore != IgnoreMatch::None) return from_gitignore == IgnoreMatch::Ignore;
  if (from_exclude != IgnoreMatch::None) return from_exclude == IgnoreMatch::Ignore;
  if (any_git && global_ && repository != nullptr) {
    return global_->matched(repository->relative_to(relative_path, scratch), is_dir) ==
           IgnoreMatch::Ignore;
  }
  return false;
}

// Returns the last core.excludesfile value in a git config text, or nothing. Section and variable
// names are compared in lowercase. In values, double quotes toggle quoting, \n, \t and \b are
// decoded and other escaped characters kept, a backslash before a newline joins lines, an unquoted
// # or ; starts a comment, and unquoted trailing blanks are dropped. Example: excludesFile = "~/my
// ignore" # x gives "~/my ignore".
std::optional<std::string> excludes_file_from_git_config(std::string_view text) {
  std::optional<std::string> found;
  bool in_core = false;
  std::size_t position = 0;
  auto at_end = [&] { return position >= text.size(); };
  auto skip_blanks = [&] {
    while (!at_end() && (text[position] == ' ' || text[position] == '\t' || text[position] == '\r'))
      ++position;
  };
  auto skip_line = [&] {
    while (!at_end() && text[position] != '\n')
      ++position;
  };
  while (!at_end()) {
    skip_blanks();
    if (at_end()) break;
    const char first = text[position];
    if (first == '\n') {
      ++position;
      continue;
    }
    if (first == '#' || first == ';') {
      skip_line();
      continue;
    }
    if (first == '[') {
      const std::size_t close = text.find(']', position);
      // A header with no closing bracket ends the parse.
      if (close == std::string_view::npos) break;
      const std::string_view header = trim_ascii(text.substr(position + 1, close - position - 1));
      // "[core]" only: a subsection ("[core "x"]", "[core.x]") is another section.
      in_core = lower_ascii(header) == "core";
      position = close + 1;
      continue;
    }
    // A variable: a name, then optionally "=" and a value up to the line end.
    const std::size_t name_start = position;
    while (!at_end() &&
           (std::isalnum(static_cast<unsigned char>(text[position])) != 0 || text[position] == '-'))
      ++position;
    const std::string name = lower_ascii(text.substr(name_start, position - name_start));
    skip_blanks();
    // A name with no "=" after it (a bare flag) is passed over with the rest of its line.
    if (name.empty() || at_end() || text[position] != '=') {
      skip_line();
      continue;
    }
    ++position;
    std::string value;
    std::size_t kept_length = 0;  // the value without trailing unquoted blanks
    bool quoted = false;
    skip_blanks();
    while (!at_end()) {
      const char current = text[position++];
      if (current == '\n') break;
      if (!quoted && (current == '#' || current == ';')) {
        skip_line();
        break;
      }
      if (current == '"') {
        quoted = !quoted;
        // Text just closed by a quote is kept in full, trailing blanks included.
        kept_length = value.size();
        continue;
      }
      if (current == '\\' && !at_end()) {
        const char escaped = text[position++];
        if (escaped == '\n') continue;  // a continued line
        value += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped == 'b' ? '\b' : escaped;
        kept_length = value.size();
        continue;
      }
      value += current;
      if (quoted || (current != ' ' && current != '\t' && current != '\r'))
        kept_length = value.size();
    }
    value.resize(kept_length);
    // A later assignment replaces an earlier one.
    if (in_core && name == "excludesfile") found = std::move(value);
  }
  return found;
}

// Finds the global excludes file: XDG_CONFIG_HOME when non-empty, else HOME/.config, is the config
// home. Its git/config is read, then ~/.gitconfig, and the later file's value wins; unreadable
// files are passed over. A value starting with "~/" is taken from HOME. Without a value the
// default is git/ignore under the config home, and nothing when neither variable is set.
std::optional<std::filesystem::path> find_global_git_ignore() {
  const char* home_variable = std::getenv("HOME");
  const char* xdg_variable = std::getenv("XDG_CONFIG_HOME");
  const std::string home = home_variable != nullptr ? home_variable : "";
  std::string config_home;
  if (xdg_variable != nullptr && *xdg_variable != '\0') {
    config_home = xdg_variable;
  } else if (!home.empty()) {
    config_home = join_path(home, ".config");
  }

  std::optional<std::string> configured;
  std::vector<std::string> config_files;
  if (!config_home.empty()) config_files.push_back(join_path(config_home, "git/config"));
  if (!home.empty()) config_files.push_back(join_path(home, ".gitconfig"));
  for (const std::string& config_file : config_files) {
    auto text = read_small_file(AT_FDCWD, config_file);
    if (!text) continue;
    if (auto value = excludes_file_from_git_config(*text)) configured = std::move(value);
  }
  // An empty value counts as unset and falls through to the default.
  if (configured && !configured->empty()) {
    if (configured->starts_with("~/") && !home.empty()) {
      return std::filesystem::path(join_path(home, std::string_view(*configured).substr(2)));
    }
    return std::filesystem::path(*configured);
  }
  if (config_home.empty()) return std::nullopt;
  return std::filesystem::path(join_path(config_home, "git/ignore"));
}

}  // namespace velmoran::tools
