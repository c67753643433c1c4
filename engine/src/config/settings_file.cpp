/*
 * Locates and loads the engine's settings file. The home folder comes from HOME or else the user
 * database, and the config folder and file names are joined under it. The file is read whole with
 * POSIX calls, rejected if it is not UTF-8, then parsed. A missing file gives a config error that
 * adds the init hint only when the path equals the default path.
 */
#include "velmoran/config/settings_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "config/home_dir.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/base/unique_fd.h"
#include "velmoran/base/utf8.h"
#include "velmoran/config/toml/read.h"

namespace velmoran::config {

namespace {

// The account's home folder from the user database, or nothing.
std::optional<std::string> account_home_dir() {
  // The buffer starts at the sysconf hint, or 16384 bytes without one, and doubles on ERANGE while
  // smaller than 1 MiB. A lookup that still reports ERANGE at 1 MiB gives nothing.
  const long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
  while (true) {
    passwd entry{};
    passwd* found = nullptr;
    const int status = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (status == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (status != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    return std::string(found->pw_dir);
  }
}

std::optional<std::filesystem::path> home_dir() {
  const char* home_variable = std::getenv("HOME");
  // When HOME is set and not empty, the user database is not consulted. choose_home_dir still
  // makes the choice, so there is one rule for both cases.
  if (home_variable != nullptr && *home_variable != '\0') {
    return detail::choose_home_dir(home_variable, nullptr);
  }
  const std::optional<std::string> account_home = account_home_dir();
  return detail::choose_home_dir(home_variable, account_home ? account_home->c_str() : nullptr);
}

// The parts of a path as path equality sees them: repeated and trailing
// separators and "." parts after the first make no difference.
std::vector<std::string> components(const std::filesystem::path& path) {
  // Example: "/a//b/./" gives "/", "a", "b", and "./a" gives ".", "a", since only a leading "." is
  // kept.
  const std::string& text = path.native();
  std::vector<std::string> parts;
  if (text.starts_with('/')) parts.emplace_back("/");
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(start, end - start);
    const bool leading_dot = part == "." && parts.empty();
    if (!part.empty() && (part != "." || leading_dot)) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

EngineError not_found(const std::filesystem::path& path) {
  const auto default_path = config_path();
  // If the default path cannot be found, for example with no home folder, the error simply omits
  // the init hint.
  const bool is_default = default_path && components(path) == components(*default_path);
  return EngineError::config(fill_placeholders(
      kConfigNotFound, {decode_lossy(path.native()), is_default ? kConfigInitHint : ""}));
}

}  // namespace

namespace detail {

std::optional<std::filesystem::path> choose_home_dir(const char* home_variable,
                                                     const char* account_home) {
  if (home_variable != nullptr && *home_variable != '\0') {
    return std::filesystem::path(home_variable);
  }
  if (account_home != nullptr && *account_home != '\0') {
    return std::filesystem::path(account_home);
  }
  return std::nullopt;
}

}  // namespace detail

Result<std::filesystem::path> config_dir() {
  const auto home = home_dir();
  if (!home) return EngineError::config(std::string(kHomeNotFound));
  return *home / kConfigDirName;
}

Result<std::filesystem::path> config_path() {
  return VELMORAN_TRY(config_dir()) / kConfigFileName;
}

Result<Config> load_config() {
  return read_engine_config_file(VELMORAN_TRY(config_path()));
}

Result<Config> read_engine_config_file(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of child processes, and UniqueFd closes it on every return
  // path.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    const int error = errno;
    // Only a missing file gets the config-specific message; any other open failure is returned as
    // an IoError.
    if (error == ENOENT) return not_found(path);
    return IoError::from_errno(error);
  }
  std::string text;
  char buffer[16384];
  while (true) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0) {
      // A read interrupted by a signal is retried, and a count of 0 marks the end of the file.
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  // The whole text is checked for UTF-8 before parsing, so the parser only ever sees valid UTF-8.
  if (find_invalid_utf8(text)) {
    return IoError::custom(std::errc::illegal_byte_sequence, std::string(kNotUtf8));
  }
  return parse_config(text);
}

}  // namespace velmoran::config
