// Release keys and signatures made by the real minisign program, in a
// temporary folder of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace velmoran::app::updater::testing {

// Reads the file as raw bytes; a file that cannot be opened yields an empty string.
inline std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Truncates first, so a shorter write leaves no trailing bytes from earlier content.
inline void write_whole(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Single quotes keep spaces in the temporary path together when system() passes the command to the
// shell.
inline std::string quoted(const std::filesystem::path& path) {
  return "'" + path.string() + "'";
}

// One key pair without a password.
class MinisignKey {
 public:
  // -G generates the pair and -W leaves it without a password, so no prompt can block. A failure
  // is only recorded as a test failure, and the object is still built.
  explicit MinisignKey(std::string name) : name_(std::move(name)) {
    const std::string command = std::string(VELMORAN_MINISIGN_PROGRAM) + " -G -W -p " +
                                quoted(public_path()) + " -s " + quoted(secret_path()) +
                                " > /dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }

  // The ".pub" file's text.
  std::string public_file() const { return read_whole(public_path()); }

  // The ".minisig" text of `bytes`: prehashed ("ED") unless `legacy` ("Ed").
  std::string sign(std::string_view bytes, bool legacy = false,
                   std::string_view trusted_comment = "release") const {
    // Every call overwrites the same "signed" and "signed.minisig" files. Signatures are read back
    // at once, so only the latest pair is ever on disk.
    const auto file = dir_ / "signed";
    write_whole(file, bytes);
    const auto signature = dir_ / "signed.minisig";
    // -l selects the legacy signature. The trusted comment is placed inside single quotes on the
    // command line.
    const std::string command = std::string(VELMORAN_MINISIGN_PROGRAM) + " -S -W" +
                                (legacy ? " -l" : "") + " -s " + quoted(secret_path()) + " -m " +
                                quoted(file) + " -x " + quoted(signature) + " -t '" +
                                std::string(trusted_comment) + "' > /dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read_whole(signature);
  }

 private:
  std::filesystem::path public_path() const { return dir_ / (name_ + ".pub"); }
  std::filesystem::path secret_path() const { return dir_ / (name_ + ".key"); }

  std::string name_;
  velmoran::testing::TempDir dir_holder_;
  // Initialised from dir_holder_, which works only because dir_holder_ is declared above it and is
  // therefore built first.
  std::filesystem::path dir_ = dir_holder_.path();
};

}  // namespace velmoran::app::updater::testing
