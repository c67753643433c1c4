// Public conformance corpora (JSONTestSuite, toml-test) are not part of the
// repository: they sit in a folder beside it, named at configure time by
// VELMORAN_TESTDATA_DIR. A test that reads one starts with
//
//   VELMORAN_USE_CORPUS(folder, "JSONTestSuite/test_parsing");
//
// which declares `folder` as the corpus's path and then skips the test, naming
// the folder it looked for, when that folder does not exist (a bare clone),
// and fails it when the folder exists but holds no file (a broken copy must
// not pass as an empty conformance run).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace velmoran::testing {

enum class CorpusState { Present, Missing, Empty };

inline std::filesystem::path corpus_path(std::string_view relative) {
  return std::filesystem::path(VELMORAN_TESTDATA_DIR) / relative;
}

inline CorpusState corpus_state(const std::filesystem::path& folder) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return CorpusState::Missing;
  for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file(error)) return CorpusState::Present;
  }
  return CorpusState::Empty;
}

}  // namespace velmoran::testing

#define VELMORAN_USE_CORPUS(variable, relative)                                      \
  const std::filesystem::path variable = ::velmoran::testing::corpus_path(relative); \
  switch (::velmoran::testing::corpus_state(variable)) {                             \
    case ::velmoran::testing::CorpusState::Missing:                                  \
      GTEST_SKIP() << "conformance corpus folder not found: " << variable.string();  \
    case ::velmoran::testing::CorpusState::Empty:                                    \
      FAIL() << "conformance corpus folder holds no files: " << variable.string();   \
    case ::velmoran::testing::CorpusState::Present:                                  \
      break;                                                                         \
  }
