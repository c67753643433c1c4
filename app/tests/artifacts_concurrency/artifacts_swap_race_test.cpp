// A folder on the way swapped for a link to outside while the Files view
// deletes and previews through it: whichever moment the swap lands, nothing
// outside the base folder is deleted or shown. Path-based code (check the
// path, then act on the same text) loses this race within a few hundred
// rounds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <thread>

#include "tools/search_test_support.h"
#include "velmoran/app/artifacts/artifacts.h"

namespace velmoran::app {
namespace {

using tools::testing::TempTree;

TEST(ArtifactsSwapRaceTest, SwappedFolderNeverRedirectsDeletionOrPreviewOutside) {
  TempTree tree;
  tree.write("base/d/victim.txt", "inside");
  tree.write("outside/victim.txt", "OUTSIDE");
  tree.symlink("../outside", "base/swap");
  const std::string base = tree.path("base");
  const std::string outside_victim = tree.path("outside/victim.txt");

  // Exchanges the folder "d" and the link "swap" atomically, over and over,
  // until the test ends (also by a failed assertion).
  std::jthread swapper([&](const std::stop_token& stop) {
    const std::string d = tree.path("base/d");
    const std::string swap = tree.path("base/swap");
    while (!stop.stop_requested()) {
      ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
    }
  });
  int deleted = 0;
  for (int round = 0; round < 3000; ++round) {
    // Put the victim back in whichever of the two names is the folder now.
    for (const char* name : {"base/d", "base/swap"}) {
      struct stat status {};
      if (::lstat(tree.path(name).c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        ::close(::open(tree.path(std::string(name) + "/victim.txt").c_str(),
                       O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      }
    }
    auto preview = read_artifact(base, "d/victim.txt");
    if (preview) {
      ASSERT_NE(preview->text, "OUTSIDE") << "a preview showed a file outside";
    }
    deleted += delete_artifact(base, "d/victim.txt").has_value() ? 1 : 0;
    struct stat status {};
    ASSERT_EQ(::stat(outside_victim.c_str(), &status), 0)
        << "round " << round << ": a deletion reached outside the base folder";
  }
  swapper.request_stop();
  swapper.join();
  // The race was real: some deletions went through inside.
  EXPECT_GT(deleted, 0);
}

}  // namespace
}  // namespace velmoran::app
