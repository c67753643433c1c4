// Fixtures of the file tool tests: a temporary folder holding a work
// directory and a folder outside it, small file helpers, and a scripted
// client file access that records what it was asked.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/tools/tool.h"

namespace velmoran::tools::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with all it
// holds when the fixture ends.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "velmoran-file-tools-XXXXXX").native();
    const char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr) << "mkdtemp failed: " << errno;
    // Canonical from the start, so expected paths compare as text.
    path_ = fs::canonical(pattern);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void make_link(const fs::path& target, const fs::path& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// The display text of the I/O error a system call fails with.
inline std::string io_text(int error_number) {
  return EngineError(IoError::from_errno(error_number)).to_string();
}

// A client file access whose answers the test sets; it records every request.
class ScriptedClientFs final : public ClientFs {
 public:
  struct ReadRequest {
    std::string path;
    std::optional<std::uint32_t> line;
    std::optional<std::uint32_t> limit;
  };
  struct WriteRequest {
    std::string path;
    std::string content;
  };

  // Answers: nothing (not handled) until set.
  std::optional<Result<std::optional<std::string>>> read_answer;
  std::optional<Result<ClientWrite>> write_answer;
  // Cancels the turn while the request is pending, as a user would, before
  // the answer comes back.
  bool cancel_while_pending = false;

  Result<std::optional<std::string>> read_text_file(std::string_view path,
                                                    std::optional<std::uint32_t> line,
                                                    std::optional<std::uint32_t> limit,
                                                    const CancellationToken& cancel) override {
    {
      std::lock_guard lock(mutex_);
      reads_.push_back({std::string(path), line, limit});
    }
    if (cancel_while_pending) cancel.cancel();
    if (read_answer) return *read_answer;
    return std::optional<std::string>();
  }

  Result<ClientWrite> write_text_file(std::string_view path, std::string_view content,
                                      const CancellationToken& cancel) override {
    {
      std::lock_guard lock(mutex_);
      writes_.push_back({std::string(path), std::string(content)});
    }
    if (cancel_while_pending) cancel.cancel();
    if (write_answer) return *write_answer;
    return ClientWrite::NotHandled;
  }

  std::vector<ReadRequest> reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  std::vector<WriteRequest> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ReadRequest> reads_;
  std::vector<WriteRequest> writes_;
};

// A temporary folder with "work" (the work directory and session working
// directory) and "outside" beside it.
class FileToolTest : public ::testing::Test {
 protected:
  FileToolTest() {
    fs::create_directory(work());
    fs::create_directory(outside());
    ctx_.work_dir = work();
    ctx_.cwd = work();
    ctx_.client_fs = std::make_shared<NoClientFs>();
  }

  fs::path work() const { return temp_.path() / "work"; }
  fs::path outside() const { return temp_.path() / "outside"; }
  const fs::path& temp() const { return temp_.path(); }

  ToolContext& ctx() { return ctx_; }

  // Makes the scripted client the context's file access.
  std::shared_ptr<ScriptedClientFs> use_client() {
    auto client = std::make_shared<ScriptedClientFs>();
    ctx_.client_fs = client;
    return client;
  }

 private:
  TempFolder temp_;
  ToolContext ctx_;
};

}  // namespace velmoran::tools::testing
