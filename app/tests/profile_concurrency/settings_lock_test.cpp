// Concurrent changes of one settings file all take effect, and concurrent
// first loads of the providers file all see the same new file.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "velmoran/app/profile/config_file.h"
#include "velmoran/app/profile/config_writer.h"
#include "velmoran/app/profile/providers_file.h"

namespace velmoran::app {
namespace {

// Six threads each make five read-modify-write updates of one settings file. Only if no update
// overwrites another will the final count be 6 × 5 = 30 servers.
TEST(SettingsLockTest, ConcurrentUpdatesOfOneFileAllTakeEffect) {
  const velmoran::testing::TempDir dir;
  // The final count of exactly 30 requires this default document to start with no MCP servers.
  ASSERT_TRUE(write_default_config(dir.path()).has_value());
  constexpr int kThreads = 6;
  constexpr int kRounds = 5;
  std::vector<std::jthread> writers;
  for (int thread = 0; thread < kThreads; ++thread) {
    writers.emplace_back([&dir, thread] {
      for (int round = 0; round < kRounds; ++round) {
        // Names such as "s3-4" are unique across all thirty updates, so each update adds a new key
        // instead of overwriting one.
        const std::string name = "s" + std::to_string(thread) + "-" + std::to_string(round);
        const AppResult<void> updated = update_config_document(
            dir.path(),
            [&](config::Config& settings) { settings.mcp_servers[name].command = "npx"; });
        EXPECT_TRUE(updated.has_value()) << (updated ? "" : updated.error().debug_string());
      }
    });
  }
  // Clearing the vector destroys each jthread, which joins it, so every writer has finished before
  // the file is read back.
  writers.clear();
  const AppResult<config::Config> settings = load_config_file(dir.path());
  ASSERT_TRUE(settings.has_value()) << settings.error().debug_string();
  EXPECT_EQ(settings->mcp_servers.size(), static_cast<std::size_t>(kThreads * kRounds));
}

// Six threads load a providers file that does not exist yet. Each load must succeed, and
// afterwards the folder must hold only that one file, with no extra copies or leftovers.
TEST(SettingsLockTest, ConcurrentFirstLoadsOfTheProvidersFileAgree) {
  const velmoran::testing::TempDir dir;
  const std::filesystem::path file = dir.path() / kProvidersFileName;
  std::vector<std::jthread> loaders;
  for (int thread = 0; thread < 6; ++thread) {
    loaders.emplace_back([&file] {
      const AppResult<ProvidersMap> providers = load_providers_file(file);
      EXPECT_TRUE(providers.has_value()) << (providers ? "" : providers.error().debug_string());
    });
  }
  // Joins all loaders before the folder is listed.
  loaders.clear();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{std::string(kProvidersFileName)});
}

}  // namespace
}  // namespace velmoran::app
