/*
 * Implements the file helpers that the file tools share. shown_path decodes a native path for
 * display. read_through_client passes a read to the turn's client filesystem and lets a
 * cancellation override the client's answer. open_regular_file opens a confined entry without
 * following a final link.
 */
#include "tools/file_access.h"

#include <fcntl.h>

#include "velmoran/base/regular_file.h"
#include "velmoran/base/utf8.h"
#include "velmoran/tools/read_file_tool.h"

namespace velmoran::tools {

std::string shown_path(const std::filesystem::path& path) {
  return decode_lossy(path.native());
}

Result<std::optional<std::string>> read_through_client(const ToolContext& ctx,
                                                       const std::filesystem::path& path,
                                                       std::optional<std::uint32_t> line,
                                                       std::optional<std::uint32_t> limit) {
  Result<std::optional<std::string>> answer =
      ctx.client_fs->read_text_file(path.native(), line, limit, ctx.cancel_token);
  // The token is checked after the client returns, so even a successful read is discarded when the
  // turn was cancelled in the meantime.
  if (ctx.cancel_token.is_cancelled()) {
    return EngineError::tool_execution(std::string(kFileReadCancelledText));
  }
  return answer;
}

Result<UniqueFd> open_regular_file(const ConfinedPath& confined, struct stat& status) {
  const ConfinedEntry entry = VELMORAN_TRY(open_confined_entry(confined, false));
  // A link here was swapped in after the confinement check; O_NOFOLLOW
  // refuses it.
  return open_regular_file_at(entry.folder.get(), entry.name.c_str(), O_NOFOLLOW, status);
}

}  // namespace velmoran::tools
