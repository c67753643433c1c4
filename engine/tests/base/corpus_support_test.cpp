// The corpus check that lets conformance tests skip on a bare clone must
// still fail on a corpus folder that exists but was copied without its files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/corpus.h"
#include "support/temp_dir.h"

namespace velmoran::testing {
namespace {

TEST(CorpusSupportTest, TellsMissingEmptyAndPresentFoldersApart) {
  TempDir dir;
  std::filesystem::create_directories(dir / "empty" / "nested");
  std::filesystem::create_directories(dir / "present" / "nested");
  std::ofstream(dir / "present" / "nested" / "case.json") << "[]";
  std::ofstream(dir / "plain-file") << "not a folder";

  struct Case {
    const char* name;
    CorpusState state;
  };
  const Case cases[] = {
      {"absent", CorpusState::Missing},
      {"plain-file", CorpusState::Missing},
      {"empty", CorpusState::Empty},
      {"present", CorpusState::Present},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(corpus_state(dir / row.name), row.state);
  }
}

}  // namespace
}  // namespace velmoran::testing
