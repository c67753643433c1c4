// A base folder with a folder beside it for the Files view tests, and small
// readers of what the operations answer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/search_test_support.h"
#include "velmoran/app/artifacts/artifacts.h"

namespace velmoran::app::testing {

using tools::testing::TempTree;

// "base" is the folder the operations work in, "outside" a folder beside it
// that links may lead to.
struct ArtifactTree {
  ArtifactTree() {
    tree.mkdir("base");
    tree.mkdir("outside");
  }
  std::string base() const { return tree.path("base"); }
  void write(std::string_view relative, std::string_view bytes) const {
    tree.write("base/" + std::string(relative), bytes);
  }
  void mkdir(std::string_view relative) const { tree.mkdir("base/" + std::string(relative)); }
  void symlink(std::string_view target, std::string_view relative) const {
    tree.symlink(target, "base/" + std::string(relative));
  }
  TempTree tree;
};

// The names a listing answered, in its order; fails the test on an error.
inline std::vector<std::string> listed_names(const std::string& base, std::string_view dir) {
  auto listed = list_artifacts(base, dir);
  EXPECT_TRUE(listed.has_value()) << (listed ? "" : listed.error().debug_string());
  std::vector<std::string> names;
  if (!listed) return names;
  for (const ArtifactEntryDto& entry : *listed)
    names.push_back(entry.name);
  return names;
}

inline bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace velmoran::app::testing
