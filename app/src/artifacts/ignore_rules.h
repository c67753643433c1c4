// The ignore rules of one listing: a matcher per folder from the base folder
// down to the listed folder, asked as the header of artifacts.h describes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/tools/gitignore.h"

namespace velmoran::app::artifacts_detail {

// The patterns of one folder's ignore files, one per file that was read.
class FolderMatcher {
 public:
  // The matcher of `folder`, or nothing when none of its ignore files exists
  // as a regular file (links followed) or none could be read. Blocks on the
  // reads.
  static std::optional<FolderMatcher> read(const std::filesystem::path& folder);

  // The last matching line's answer for `path` (relative to the folder,
  // not empty): a ".ignore" line wins over a ".gitignore" line.
  tools::IgnoreMatch matched(std::string_view path, bool is_dir) const;

 private:
  // In the order of kIgnoreFileNames; a file that was not read is empty.
  std::vector<tools::Gitignore> files_;
};

// The matchers of the folders from the base folder down to the listed one.
class ListingIgnoreRules {
 public:
  // `base` is the resolved base folder; `below_base` the listed folder's
  // link-free path below it ("" for the base folder itself).
  ListingIgnoreRules(const std::filesystem::path& base, std::string_view below_base);

  // True when the entry `name` of the listed folder is ignored.
  bool is_ignored(std::string_view name, bool is_dir) const;

 private:
  struct Level {
    FolderMatcher matcher;
    // The listed folder's path below this matcher's folder, with a trailing
    // "/" (empty for the listed folder's own matcher).
    std::string prefix;
    // The first answer for the folders that enclose every entry (the listed
    // folder and its parents below this matcher's folder), nearest first.
    tools::IgnoreMatch enclosing = tools::IgnoreMatch::None;
  };
  // Shallowest first.
  std::vector<Level> levels_;
};

// The ignore file's text up to the start of its first line that is not
// UTF-8 (all of it when every line is).
std::string_view valid_utf8_lines(std::string_view text);

}  // namespace velmoran::app::artifacts_detail
