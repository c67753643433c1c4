#include "velmoran/tools/list_dir_tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmoran/base/utf8.h"
#include "velmoran/tools/confinement.h"
#include "velmoran/tools/fixed_text.h"
#include "velmoran/tools/tool_arguments.h"

namespace velmoran::tools {

namespace {

// How many entries pass between looks at the cancellation token.
constexpr std::size_t kEntriesPerCancelCheck = 4096;

struct ListDirArgs {
  std::optional<std::string> path;
};

Result<ListDirArgs> read_args(const json::Json& value) {
  const auto record =
      VELMORAN_TRY(json::RecordReader::open(value, "ListDirArgs", {json::with_default("path")}));
  ListDirArgs args;
  args.path = VELMORAN_TRY(record.optional<std::string>("path"));
  return args;
}

// Closes the directory stream (and its descriptor) on every way out.
class DirectoryStream {
 public:
  explicit DirectoryStream(DIR* stream) : stream_(stream) {}
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;
  ~DirectoryStream() {
    if (stream_ != nullptr) ::closedir(stream_);
  }
  DIR* get() const { return stream_; }

 private:
  DIR* stream_;
};

// The link's target as stored, or nothing when it can't be read.
std::optional<std::string> read_link_at(int dir_fd, const char* name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlinkat(dir_fd, name, target.data(), target.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    // The target may have been cut to the buffer: try again with more room.
    target.resize(target.size() * 2);
  }
}

// Byte order on both texts: std::string compares as unsigned bytes.
using Entry = std::pair<std::string, std::string>;

}  // namespace

ToolDefinition ListDirTool::definition() const {
  json::Json path = json::Json::object();
  path["type"] = "string";
  path["description"] = kListDirPathDescription;
  json::Json properties = json::Json::object();
  properties["path"] = std::move(path);
  json::Json parameters = json::Json::object();
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  return make_tool_definition(std::string(kListDirToolName), std::string(kListDirDescription),
                              std::move(parameters));
}

ToolTraits ListDirTool::traits() const {
  return ToolTraits{true, false, ToolKind::Read};
}

Result<std::string> ListDirTool::execute(std::string_view arguments, const ToolContext& ctx) const {
  const ListDirArgs args = VELMORAN_TRY(read_tool_arguments(arguments, read_args));
  const ConfinedPath confined = VELMORAN_TRY(confine_tool_path(ctx, args.path.value_or(".")));

  UniqueFd folder = VELMORAN_TRY(open_confined(confined, O_RDONLY | O_DIRECTORY));
  DirectoryStream stream(::fdopendir(folder.get()));
  if (stream.get() == nullptr) return IoError::from_errno(errno);
  folder.release();
  const int dir_fd = ::dirfd(stream.get());

  // A max-heap of the smallest entries seen: one more than the limit is
  // pushed and the greatest dropped, so memory stays bounded.
  std::vector<Entry> smallest;
  smallest.reserve(kListDirEntryLimit + 1);
  std::size_t count = 0;
  for (;;) {
    errno = 0;
    const dirent* record = ::readdir(stream.get());
    if (record == nullptr) {
      if (errno != 0) return IoError::from_errno(errno);
      break;
    }
    const std::string_view raw_name(record->d_name);
    if (raw_name == "." || raw_name == "..") continue;
    if (++count % kEntriesPerCancelCheck == 0 && ctx.cancel_token.is_cancelled()) {
      return TaskJoinError{TaskJoinError::Kind::Cancelled};
    }

    unsigned char type = record->d_type;
    if (type == DT_UNKNOWN) {
      struct stat status {};
      if (::fstatat(dir_fd, record->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return IoError::from_errno(errno);
      }
      type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISLNK(status.st_mode) ? DT_LNK : DT_REG;
    }
    // Once the heap is full, an entry whose name sorts after its greatest
    // would be pushed and dropped again at once: count it and move on,
    // without building its line. Names are mostly valid UTF-8, so the
    // comparison rarely needs a copy.
    std::string lossy_name;
    std::string_view name = raw_name;
    if (!is_valid_utf8(raw_name)) {
      lossy_name = decode_lossy(raw_name);
      name = lossy_name;
    }
    if (smallest.size() == kListDirEntryLimit && name > smallest.front().first) continue;

    std::string line(name);
    if (type == DT_DIR) {
      line += '/';
    } else if (type == DT_LNK) {
      if (const std::optional<std::string> target = read_link_at(dir_fd, record->d_name)) {
        line += " -> ";
        line += decode_lossy(*target);
      }
    }
    smallest.emplace_back(std::string(name), std::move(line));
    std::push_heap(smallest.begin(), smallest.end());
    if (smallest.size() > kListDirEntryLimit) {
      std::pop_heap(smallest.begin(), smallest.end());
      smallest.pop_back();
    }
  }

  if (count == 0) return std::string(kEmptyDirectoryText);
  std::sort_heap(smallest.begin(), smallest.end());
  std::string listing;
  for (const Entry& entry : smallest) {
    if (!listing.empty()) listing += '\n';
    listing += entry.second;
  }
  if (count > kListDirEntryLimit) {
    listing += '\n';
    listing +=
        fill_placeholders(kMoreEntriesOmittedNote, {std::to_string(count - kListDirEntryLimit)});
  }
  return listing;
}

}  // namespace velmoran::tools
