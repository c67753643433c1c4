// Small fixtures of the engine client tests: a temp folder per test, settings
// files pointing at a loopback provider, and a scoped change of the process's
// current folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "velmoran/client/engine_client.h"

namespace velmoran::client::testing {

namespace fs = std::filesystem;

// A fresh folder for one test, removed afterwards.
class TempRoot {
 public:
  TempRoot() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() / ("velmoran-client-" + std::to_string(::getpid()) + "-" +
                                         info->test_suite_name() + "-" + info->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
    path_ = fs::canonical(path_);
  }
  ~TempRoot() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Settings with one keyless provider "local" at `api_base`, serving "m1"
// (and "m2"), plus `extra` TOML appended.
inline std::string local_settings(std::string_view api_base, std::string_view extra = "") {
  std::string text = "default_provider = \"local\"\n";
  text += extra;
  text += "\n[providers.local]\napi_base = \"";
  text += api_base;
  text += "\"\ndefault_model = \"m1\"\nmodels = [\"m1\", \"m2\"]\n";
  return text;
}

// Changes the process's current folder for one scope.
class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const fs::path& folder) : saved_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~ScopedCurrentDir() { fs::current_path(saved_); }
  ScopedCurrentDir(const ScopedCurrentDir&) = delete;
  ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

 private:
  fs::path saved_;
};

}  // namespace velmoran::client::testing
