// Random trees of folders, files and links (some pointing outside the work
// directory, at it, at the file-system root or nowhere), and random calls of
// the four file tools with paths made of the tree's names, "..", "." and
// absolute prefixes. Whatever the tools answer, nothing outside the work
// directory may be read or changed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "tools/file_tools_support.h"
#include "velmoran/tools/edit_file_tool.h"
#include "velmoran/tools/list_dir_tool.h"
#include "velmoran/tools/read_file_tool.h"
#include "velmoran/tools/write_file_tool.h"

namespace velmoran::tools {
namespace {

using testing::FileToolTest;
using testing::make_link;
using testing::read_bytes;
using testing::write_bytes;
namespace fs = std::filesystem;

// Marks everything outside: a tool result holding either has read outside.
constexpr std::string_view kSecretContent = "SECRETDATA";
constexpr std::string_view kSecretNamePrefix = "SECRET";

// What a tree holds: each entry's kind and content or link target, by path.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& path = it->path();
    const std::string key = fs::relative(path, root).native();
    if (it->is_symlink()) {
      entries[key] = "link:" + fs::read_symlink(path).native();
    } else if (it->is_directory()) {
      entries[key] = "dir";
    } else {
      entries[key] = "file:" + read_bytes(path);
    }
  }
  return entries;
}

class ConfinementPropertyTest : public FileToolTest {
 protected:
  std::mt19937 random_;
  std::vector<std::string> names_;          // the names used inside
  std::vector<std::string> outside_names_;  // used only after an outside prefix, so
                                            // that no write makes them inside
  std::vector<fs::path> inside_folders_;

  std::size_t pick(std::size_t count) {
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_);
  }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

  void build_outside() {
    const std::string folder = std::string(kSecretNamePrefix) + "DIR";
    fs::create_directories(outside() / folder);
    for (int index = 0; index < 3; ++index) {
      const std::string name = std::string(kSecretNamePrefix) + std::to_string(index);
      // "inside" too, so an edit that got out would change it.
      write_bytes(outside() / name, std::string(kSecretContent) + "\ninside\n");
      write_bytes(outside() / folder / name, std::string(kSecretContent) + "\n");
      outside_names_.push_back(name);
    }
    outside_names_.push_back(folder);
    // Lets an argument that starts outside climb back in by the work
    // directory's own name.
    names_.push_back(work().filename().native());
  }

  // A link target: inside, outside, at the roots, or nowhere.
  std::string link_target(const fs::path& folder) {
    switch (pick(9)) {
      case 0:
        return "../outside";
      case 1:
        return (outside() / (std::string(kSecretNamePrefix) + "0")).native();
      case 2:
        return (outside() / "SECRETDIR").native();
      case 3:
        return "/";
      case 4:
        return work().native();
      case 5:
        return ".";
      case 6:
        return "missing_target";
      case 7: {
        // Climb out of the folder, then back down into the outside tree.
        std::string climb;
        for (fs::path at = folder; at != work(); at = at.parent_path())
          climb += "../";
        return climb + "../outside/SECRETDIR";
      }
      default:
        return names_.empty() ? "x" : names_[pick(names_.size())];
    }
  }

  void build_inside(const fs::path& folder, int depth) {
    inside_folders_.push_back(folder);
    const std::size_t entries = 2 + pick(5);
    for (std::size_t index = 0; index < entries; ++index) {
      const std::string name = "e" + std::to_string(depth) + "_" + std::to_string(index);
      names_.push_back(name);
      const std::size_t kind = pick(10);
      if (kind < 3 && depth < 3) {
        fs::create_directory(folder / name);
        build_inside(folder / name, depth + 1);
      } else if (kind < 7) {
        write_bytes(folder / name, "inside line\nsecond inside line\n");
      } else {
        make_link(link_target(folder), folder / name);
      }
    }
  }

  // A path argument built from the trees' names and the parts that try to
  // leave: "..", ".", absolute prefixes.
  std::string random_argument() {
    std::string argument;
    const std::size_t start = pick(6);
    if (start == 0) argument = work().native() + "/";
    if (start == 1)
      argument = outside().native() + "/" + outside_names_[pick(outside_names_.size())] + "/";
    if (start == 2) argument = "/";
    const std::size_t parts = 1 + pick(4);
    for (std::size_t index = 0; index < parts; ++index) {
      if (index != 0) argument += "/";
      const std::size_t part = pick(10);
      if (part == 0) {
        argument += "..";
      } else if (part == 1) {
        argument += ".";
      } else if (part == 2) {
        argument += "new" + std::to_string(pick(3));
      } else {
        argument += names_[pick(names_.size())];
      }
    }
    return argument;
  }

  std::string random_call(std::string& tool_name) {
    const json::Json path = random_argument();
    switch (pick(4)) {
      case 0:
        tool_name = "read_file";
        return json::to_compact(json::Json{{"path", path}});
      case 1:
        tool_name = "list_dir";
        return json::to_compact(json::Json{{"path", path}});
      case 2:
        tool_name = "write_file";
        return json::to_compact(json::Json{{"path", path}, {"content", "written\n"}});
      default:
        tool_name = "edit_file";
        return json::to_compact(json::Json{{"path", path},
                                           {"old_string", "inside"},
                                           {"new_string", "edited"},
                                           {"replace_all", true}});
    }
  }
};

void expect_nothing_from_outside(const std::string& tool_name, const std::string& text) {
  EXPECT_EQ(text.find(kSecretContent), std::string::npos) << tool_name << " read outside: " << text;
  if (tool_name != "list_dir") return;
  // A link's target text may name outside entries; the listed names may not.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const std::string name = line.substr(0, line.find(" -> "));
    EXPECT_NE(name.rfind(kSecretNamePrefix, 0), 0u) << "listed outside: " << text;
    start = end + 1;
  }
}

TEST_F(ConfinementPropertyTest, NoToolCallReadsOrWritesOutsideTheWorkDirectory) {
  const ReadFileTool read_file;
  const ListDirTool list_dir;
  const WriteFileTool write_file;
  const EditFileTool edit_file;
  std::size_t successes = 0;
  std::size_t outside_refusals = 0;
  for (std::uint32_t seed = 1; seed <= 25; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    random_.seed(seed);
    fs::remove_all(work());
    fs::remove_all(outside());
    fs::create_directory(work());
    fs::create_directory(outside());
    names_.clear();
    outside_names_.clear();
    inside_folders_.clear();
    build_outside();
    build_inside(work(), 0);
    const std::map<std::string, std::string> outside_before = snapshot(outside());

    for (int call = 0; call < 120; ++call) {
      // Calls start from random session folders inside the tree.
      ctx().cwd = inside_folders_[pick(inside_folders_.size())];
      std::string tool_name;
      const std::string arguments = random_call(tool_name);
      SCOPED_TRACE(tool_name + " " + arguments);
      const Tool& tool = tool_name == "read_file"    ? static_cast<const Tool&>(read_file)
                         : tool_name == "list_dir"   ? static_cast<const Tool&>(list_dir)
                         : tool_name == "write_file" ? static_cast<const Tool&>(write_file)
                                                     : static_cast<const Tool&>(edit_file);
      const Result<std::string> result = tool.execute(arguments, ctx());
      if (result.has_value()) {
        ++successes;
        expect_nothing_from_outside(tool_name, *result);
      } else {
        const std::string text = result.error().to_string();
        if (text.find("is outside the work directory") != std::string::npos) ++outside_refusals;
        expect_nothing_from_outside(tool_name, text);
      }
    }
    EXPECT_EQ(snapshot(outside()), outside_before);
  }
  // Both sides of the boundary were exercised (3000 calls in all).
  EXPECT_GT(successes, 300u);
  EXPECT_GT(outside_refusals, 300u);
}

}  // namespace
}  // namespace velmoran::tools
