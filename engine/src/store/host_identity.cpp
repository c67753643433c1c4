#include "velmoran/store/host_identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "store/file_io.h"
#include "velmoran/base/utf8.h"
#include "velmoran/base/uuid.h"

namespace velmoran::store {

namespace {

// The size of the buffer the system's host name is asked into.
constexpr std::size_t kHostNameBuffer = 256;

std::optional<std::string> system_host_name() {
  char buffer[kHostNameBuffer] = {};
  if (::gethostname(buffer, sizeof buffer) != 0) return std::nullopt;
  // gethostname may leave a name that filled the buffer without a zero byte.
  buffer[kHostNameBuffer - 1] = '\0';
  return std::string(buffer);
}

// The host-id file's trimmed text, when the file is readable and not blank.
std::optional<std::string> read_host_id_file(const std::filesystem::path& path) {
  Result<std::string> text = read_utf8_file(path);
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Publishes `text` as the host-id file unless it exists. The text goes to a
// private temporary file first and is then hard-linked under the final name:
// link() fails when the name exists, like an exclusive create, but the file
// appears with its whole text, so a process that loses the race never reads
// a file the winner has created but not yet written. Returns false when the
// file already existed; true when published or when publishing failed for any
// other reason (the process then keeps its own text).
bool publish_host_id(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path temporary = unique_temporary_sibling(path);
  UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (file.get() < 0) return true;
  const bool written = write_all(file.get(), text).has_value() && file.close().has_value();
  int link_error = 0;
  if (written && ::link(temporary.c_str(), path.c_str()) != 0) link_error = errno;
  ::unlink(temporary.c_str());
  if (link_error == EEXIST) return false;
  if (link_error == EPERM || link_error == EOPNOTSUPP) {
    // A file system without hard links: the plain exclusive create, whose
    // loser may find the winner's file still empty for a moment.
    UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (created.get() < 0) return errno != EEXIST;
    (void)write_all(created.get(), text);
  }
  return true;
}

}  // namespace

std::filesystem::path temporary_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR would put the file into whatever folder the process
  // happens to run in.
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return std::filesystem::path(kDefaultTemporaryFolder);
}

std::string resolve_host_name(std::optional<std::string_view> system_name,
                              const std::filesystem::path& folder) {
  if (system_name && is_valid_utf8(*system_name)) {
    const std::string_view trimmed = trim_white_space(*system_name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  const std::filesystem::path path = folder / kHostIdFileName;
  if (auto stored = read_host_id_file(path)) return *stored;
  std::string generated(kGeneratedHostPrefix);
  generated += Uuid::new_v4().to_string();
  if (!publish_host_id(path, generated)) {
    if (auto winner = read_host_id_file(path)) return *winner;
  }
  return generated;
}

const HostIdentity& host_identity() {
  static const HostIdentity identity = [] {
    const std::optional<std::string> name = system_host_name();
    HostIdentity computed;
    computed.hostname = resolve_host_name(
        name ? std::optional<std::string_view>(*name) : std::nullopt, temporary_folder());
    computed.process_start = now_utc();
    return computed;
  }();
  return identity;
}

}  // namespace velmoran::store
