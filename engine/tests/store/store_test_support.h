// Small fixtures of the store tests: a temporary folder, whole-file reads and
// writes, file ages, and a forked child process that is always reaped.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

#include "support/temp_dir.h"
#include "velmoran/base/error.h"

namespace velmoran::store::testing {

using velmoran::testing::TempDir;

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sets the file's modification time `age` before now (a negative age lies in
// the future).
inline void set_modified_ago(const std::filesystem::path& path, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(since_epoch.count() / 1'000'000'000);
  times[1].tv_nsec = static_cast<long>(since_epoch.count() % 1'000'000'000);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A forked child running `body`, which must end with _exit (it returns to
// _exit(0) when it does not). The destructor kills and reaps it.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<void()>& body) {
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      body();
      ::_exit(0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ > 0) kill_and_reap();
  }

  pid_t pid() const { return pid_; }

  // SIGKILL, then wait until the process is gone; returns the wait status.
  int kill_and_reap() {
    ::kill(pid_, SIGKILL);
    return reap();
  }

  // Waits for the child to end; returns the wait status.
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

// A pipe whose ends close with the fixture.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) std::abort();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_read();
    close_write();
  }

  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }
  void close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

  // Writes `text` and a line feed (from a child).
  void send_line(std::string_view text) const {
    std::string line(text);
    line += '\n';
    std::size_t sent = 0;
    while (sent < line.size()) {
      const ssize_t written = ::write(fds_[1], line.data() + sent, line.size() - sent);
      if (written <= 0) return;
      sent += static_cast<std::size_t>(written);
    }
  }

  // Reads one line (without its line feed); empty at end of input.
  std::string receive_line() const {
    std::string line;
    char c = 0;
    while (::read(fds_[0], &c, 1) == 1 && c != '\n')
      line += c;
    return line;
  }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace velmoran::store::testing

namespace velmoran {
inline void PrintTo(const EngineError& error, std::ostream* out) {
  *out << kind_name(error.kind()) << ": " << error.to_string();
}
}  // namespace velmoran
