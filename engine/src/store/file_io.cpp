/*
 * Holds the store's file helpers. read_utf8_file adds a UTF-8 check to read_regular_file.
 * replace_through fills a temporary through write_all, usually one named by
 * unique_temporary_sibling, then renames it onto the target. same_path and path_starts_with
 * compare the split lists from path_components, not raw strings.
 */
#include "store/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "velmoran/base/regular_file.h"
#include "velmoran/base/utf8.h"
#include "velmoran/base/uuid.h"

namespace velmoran::store {

Result<std::string> read_utf8_file(const std::filesystem::path& path, int extra_open_flags) {
  std::string bytes = VELMORAN_TRY(read_regular_file(path, extra_open_flags));
  if (!is_valid_utf8(bytes)) {
    return IoError::custom(std::errc::illegal_byte_sequence, std::string(kInvalidUtf8Stream));
  }
  return bytes;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    // A short write leaves the rest of the view for the next pass, while EINTR retries the same
    // bytes.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return ok();
}

Result<void> replace_through(const std::filesystem::path& target,
                             const std::filesystem::path& temporary, std::string_view bytes) {
  UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) return IoError::from_errno(errno);
  struct stat old_status {};
  if (::stat(target.c_str(), &old_status) == 0) {
    if (::fchown(file.get(), old_status.st_uid, old_status.st_gid) != 0) {
      // Best effort: a process that may not give the file away (not root)
      // keeps itself as owner, which is what a new file would have anyway.
    }
    // This runs after fchown, since an owner change may clear set-id bits; masking with 07777
    // keeps permission and set-id bits and drops the file type.
    if (::fchmod(file.get(), old_status.st_mode & 07777) != 0) return IoError::from_errno(errno);
  }
  VELMORAN_TRY(write_all(file.get(), bytes));
  // Closing before the rename lets an error reported at close fail the call while the target still
  // holds its old content.
  VELMORAN_TRY(file.close());
  if (::rename(temporary.c_str(), target.c_str()) != 0) return IoError::from_errno(errno);
  return ok();
}

std::filesystem::path unique_temporary_sibling(const std::filesystem::path& target) {
  std::string suffix = ".";
  suffix += std::to_string(::getpid());
  suffix += '.';
  suffix += Uuid::new_v4().to_string();
  suffix += ".tmp";
  std::filesystem::path temporary = target;
  // Appending to the whole name keeps the extension inside, so "a.json" becomes
  // "a.json.<pid>.<uuid>.tmp".
  temporary += suffix;
  return temporary;
}

std::optional<std::string_view> file_extension(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  // For example, "a.tar.gz" gives "gz", ".bashrc" gives none, and "a." gives an empty extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return file_name.substr(dot + 1);
}

std::vector<std::string> path_components(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::vector<std::string> components;
  std::size_t start = 0;
  if (!text.empty() && text.front() == '/') {
    components.emplace_back("/");
    start = 1;
  }
  // Using <= lets the text after the last separator be read; for "a//b/" the parts are "a", "",
  // "b", "", and only "a" and "b" are kept.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view part(text.data() + start, end - start);
    // A leading "." stays, so "./a" and "a" differ.
    const bool leading_dot = part == "." && start == 0;
    if (!part.empty() && (part != "." || leading_dot)) components.emplace_back(part);
    start = end + 1;
  }
  return components;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_components(a) == path_components(b);
}

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& root) {
  const std::vector<std::string> parts = path_components(path);
  const std::vector<std::string> root_parts = path_components(root);
  // Comparing whole components means "/a/bc" does not start with "/a/b".
  if (root_parts.size() > parts.size()) return false;
  for (std::size_t index = 0; index < root_parts.size(); ++index) {
    if (parts[index] != root_parts[index]) return false;
  }
  return true;
}

}  // namespace velmoran::store
