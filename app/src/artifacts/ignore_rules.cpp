/*
 * Builds and queries the ignore rules that decide which entries a folder listing hides.
 * FolderMatcher::read loads each ignore file of one folder and cuts it at its first line that is
 * not UTF-8. It keeps an empty slot for any missing file, so slots line up with kIgnoreFileNames.
 * ListingIgnoreRules reads a matcher for every folder from the base down to the listed folder, and
 * for each one works out once the answer for the folders enclosing the listing. is_ignored then
 * asks the levels deepest first.
 */
#include "artifacts/ignore_rules.h"

#include "velmoran/app/artifacts/artifacts.h"
#include "velmoran/base/regular_file.h"
#include "velmoran/base/utf8.h"

namespace velmoran::app::artifacts_detail {

std::string_view valid_utf8_lines(std::string_view text) {
  const std::optional<std::size_t> invalid = find_invalid_utf8(text);
  if (!invalid) return text;
  // rfind starts at the bad byte and finds the last line feed before it, which ends the last whole
  // valid line. For example, "ab\ncd\xff" is invalid at offset 5, the line feed is at 2, and
  // "ab\n" is kept; with no line feed before the bad byte, nothing is kept.
  const std::size_t line_feed = text.rfind('\n', *invalid);
  return line_feed == std::string_view::npos ? std::string_view() : text.substr(0, line_feed + 1);
}

std::optional<FolderMatcher> FolderMatcher::read(const std::filesystem::path& folder) {
  FolderMatcher matcher;
  bool any = false;
  for (std::string_view name : kIgnoreFileNames) {
    // Folders, FIFOs and devices are refused before they are opened, so a
    // FIFO named ".gitignore" can't stall a listing; a file that can't be
    // read counts as absent.
    auto text = read_regular_file(folder / name);
    if (text) {
      matcher.files_.push_back(tools::Gitignore::parse(valid_utf8_lines(*text)));
      any = true;
    } else {
      // An empty matcher keeps this file's slot, so files_ stays in kIgnoreFileNames order.
      matcher.files_.emplace_back();
    }
  }
  if (!any) return std::nullopt;
  return matcher;
}

tools::IgnoreMatch FolderMatcher::matched(std::string_view path, bool is_dir) const {
  // The files are walked backwards, so a file later in kIgnoreFileNames is asked first and its
  // answer wins.
  for (auto file = files_.rbegin(); file != files_.rend(); ++file) {
    const tools::IgnoreMatch match = file->matched(path, is_dir);
    if (match != tools::IgnoreMatch::None) return match;
  }
  return tools::IgnoreMatch::None;
}

ListingIgnoreRules::ListingIgnoreRules(const std::filesystem::path& base,
                                       std::string_view below_base) {
  std::vector<std::string_view> pieces;
  // Splits on '/': "a/b" gives {"a", "b"}, and "" gives no pieces, so only the base folder is
  // read.
  for (std::size_t start = 0; start < below_base.size();) {
    std::size_t end = below_base.find('/', start);
    if (end == std::string_view::npos) end = below_base.size();
    pieces.push_back(below_base.substr(start, end - start));
    start = end + 1;
  }
  std::filesystem::path folder = base;
  // depth 0 is the base folder and depth pieces.size() is the listed folder; a folder with no
  // readable ignore file adds no level.
  for (std::size_t depth = 0; depth <= pieces.size(); ++depth) {
    if (depth > 0) folder /= pieces[depth - 1];
    std::optional<FolderMatcher> matcher = FolderMatcher::read(folder);
    if (!matcher) continue;
    Level level{std::move(*matcher), {}, tools::IgnoreMatch::None};
    // Every entry of the listed folder shares its enclosing folders, so their
    // answer is worked out once here rather than for each entry.
    for (std::size_t end = pieces.size(); end > depth; --end) {
      std::string enclosing;
      for (std::size_t piece_idx = depth; piece_idx < end; ++piece_idx) {
        if (!enclosing.empty()) enclosing += '/';
        enclosing += pieces[piece_idx];
      }
      // This is set on the first pass only; for the example above it is "a/b/".
      if (end == pieces.size()) level.prefix = enclosing + '/';
      level.enclosing = level.matcher.matched(enclosing, true);
      if (level.enclosing != tools::IgnoreMatch::None) break;
    }
    levels_.push_back(std::move(level));
  }
}

bool ListingIgnoreRules::is_ignored(std::string_view name, bool is_dir) const {
  std::string path;
  for (auto level = levels_.rbegin(); level != levels_.rend(); ++level) {
    path.assign(level->prefix);
    path += name;
    tools::IgnoreMatch match = level->matcher.matched(path, is_dir);
    // The entry's own match at a level beats that level's enclosing answer, and the deepest level
    // with any answer decides. Any answer other than Ignore keeps the entry.
    if (match == tools::IgnoreMatch::None) match = level->enclosing;
    if (match != tools::IgnoreMatch::None) return match == tools::IgnoreMatch::Ignore;
  }
  return false;
}

}  // namespace velmoran::app::artifacts_detail
