/*
 * Tests read_regular_file and open_regular_file_at against each kind of entry a temp folder can
 * hold. Only regular files, reached directly or through a followed link, are read. Everything else
 * fails with an Io error whose full text is fixed: an errno text for missing entries, folders and
 * refused links, and kNotRegularFileText for FIFOs, sockets and devices. The opening test also
 * checks the reported stat and the close-on-exec flag.
 */
#include "velmoran/base/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace velmoran {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Truncates and writes the bytes unchanged, so an empty string gives an empty file.
void put(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The full text an EngineError built from this errno prints, so rows compare whole messages.
std::string io_text(int error_number) {
  return EngineError(IoError::from_errno(error_number)).to_string();
}

// A listening Unix socket bound at `path`, closed with the fixture (its name
// stays in the folder).
class BoundSocket {
 public:
  explicit BoundSocket(const fs::path& path)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The zero-filled address and a copy of at most sizeof sun_path - 1 bytes keep the path
    // NUL-terminated.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
  }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
  // Closing the descriptor leaves the bound name in the folder as a socket entry.
  ~BoundSocket() { ::close(fd_); }

 private:
  int fd_;
};

// A FIFO without a writer would hold a blocking open forever; every row here
// must come back at once with its answer.
TEST(RegularFileTest, ReadsRegularFilesAndRefusesEverythingElse) {
  TempDir folder;
  put(folder / "plain.txt", "text\n");
  put(folder / "empty.txt", "");
  fs::create_directory(folder / "folder");
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  const BoundSocket socket(folder / "socket");
  fs::create_symlink("plain.txt", folder / "link");
  fs::create_symlink("pipe", folder / "link-to-pipe");

  // FIFOs, links to them, sockets and devices all give this one text instead of an errno text.
  const std::string not_regular = "IO error: " + std::string(kNotRegularFileText);
  struct Case {
    const char* name;
    fs::path path;
    int extra_open_flags;
    std::string expected;  // the content, or the error's text
    bool read;
  };
  const Case cases[] = {
      {"regular file", folder / "plain.txt", 0, "text\n", true},
      {"empty file", folder / "empty.txt", 0, "", true},
      {"link followed", folder / "link", 0, "text\n", true},
      {"link refused with O_NOFOLLOW", folder / "link", O_NOFOLLOW, io_text(ELOOP), false},
      {"missing", folder / "missing.txt", 0, io_text(ENOENT), false},
      {"folder", folder / "folder", 0, io_text(EISDIR), false},
      {"FIFO", folder / "pipe", 0, not_regular, false},
      {"link to a FIFO", folder / "link-to-pipe", 0, not_regular, false},
      {"socket", folder / "socket", 0, not_regular, false},
      {"character device", "/dev/null", 0, not_regular, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const Result<std::string> content = read_regular_file(row.path, row.extra_open_flags);
    ASSERT_EQ(content.has_value(), row.read) << (content ? *content : content.error().to_string());
    if (row.read) {
      EXPECT_EQ(*content, row.expected);
    } else {
      EXPECT_EQ(content.error().kind(), EngineError::Kind::Io);
      EXPECT_EQ(content.error().to_string(), row.expected);
    }
  }
  // A missing file is also recognised as not-found by its Io error.
  EXPECT_TRUE(read_regular_file(folder / "missing.txt").error().io()->is_not_found());
}

TEST(RegularFileTest, OpensRelativeToAFolderAndReportsTheOpenedFile) {
  TempDir folder;
  put(folder / "plain.txt", "12345");
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  // An O_PATH descriptor of the folder is enough to resolve names relative to it.
  const UniqueFd dir(::open(folder.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);

  struct stat status {};
  // On success, status holds the stat of the opened file: regular, 5 bytes.
  Result<UniqueFd> opened = open_regular_file_at(dir.get(), "plain.txt", 0, status);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_size, 5);
  // The returned descriptor is opened close-on-exec.
  EXPECT_NE(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, 0);

  Result<UniqueFd> pipe = open_regular_file_at(dir.get(), "pipe", 0, status);
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().to_string(), "IO error: " + std::string(kNotRegularFileText));
}

}  // namespace
}  // namespace velmoran
