// Reading a database back with the sqlite3 command-line tool, so that tests
// check what is on disk with a reader that shares no code with ours.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace velmoran::testing {

struct CliOutput {
  int exit_status = -1;
  std::string out;  // standard output and standard error together
};

// Runs `sqlite3 -batch -noheader -separator '|' <file> <sql>` and returns its
// output; each row is one line with the columns joined by '|'.
inline CliOutput sqlite3_cli(const std::string& file, const std::string& sql) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    std::vector<const char*> argv = {"sqlite3", "-batch",     "-noheader", "-separator",
                                     "|",       file.c_str(), sql.c_str(), nullptr};
    ::execvp("sqlite3", const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  CliOutput result;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  }
  return result;
}

// The output of a query that must succeed; a failure shows as its message
// prefixed by "sqlite3 failed: " so that comparisons print it.
inline std::string sqlite3_query(const std::string& file, const std::string& sql) {
  CliOutput result = sqlite3_cli(file, sql);
  if (result.exit_status != 0) return "sqlite3 failed: " + result.out;
  return result.out;
}

}  // namespace velmoran::testing
