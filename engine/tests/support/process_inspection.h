// What tests of child processes look at: this process's open descriptors,
// its children, and whether a process still runs, all read from /proc.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velmoran::testing {

// The descriptors open in this process (the listing's own included, which is
// the same on every call).
inline std::size_t count_open_fds() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// The state letter and parent of a process, from /proc/<pid>/stat; nothing
// once the process is gone.
struct ProcessStat {
  char state = '?';
  pid_t parent = 0;
};

inline std::optional<ProcessStat> read_process_stat(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!file || !std::getline(file, line)) return std::nullopt;
  // The command name is in parentheses and may hold blanks and parentheses;
  // the fields after the last ")" are plain.
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(name_end + 1));
  ProcessStat stat;
  rest >> stat.state >> stat.parent;
  if (!rest) return std::nullopt;
  return stat;
}

// True while the process exists and has not died (a zombie has died).
inline bool is_running(pid_t pid) {
  const auto stat = read_process_stat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

// True while some process of the group has not died.
inline bool group_has_running_member(pid_t group) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (::getpgid(pid) == group && is_running(pid)) return true;
  }
  return false;
}

// The processes whose parent is this process, zombies included.
inline std::vector<pid_t> child_pids() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const auto stat = read_process_stat(pid);
    if (stat && stat->parent == self) children.push_back(pid);
  }
  return children;
}

// Polls `condition` until it holds; false after `limit`. Only a bound against
// hanging, never a measurement.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace velmoran::testing
