/*
 * Resolves paths given relative to an artifact base folder. Paths are checked in two stages.
 * First, split_relative_path rejects absolute paths and ".." by their text alone. Then
 * resolve_pieces follows links with realpath and rejects any result outside the base. The resolved
 * path is returned with its part below the base, and confined_route hands both to the opening
 * helpers in tools.
 */
#include "artifacts/artifact_paths.h"

#include <stdlib.h>

#include <cerrno>
#include <memory>

#include "velmoran/base/fixed_text.h"
#include "velmoran/base/utf8.h"

namespace velmoran::app {
namespace {

// The operating system's real path of `path`, or its error.
Result<std::filesystem::path, IoError> real_path(const std::filesystem::path& path) {
  // Passing a null buffer makes realpath allocate the result. The unique_ptr frees it with free on
  // every return path.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  // errno is read right after the failed realpath, before anything else can overwrite it.
  if (!resolved) return IoError::from_errno(errno);
  return std::filesystem::path(resolved.get());
}

// `path` below `base` as "/"-joined pieces; `path` is `base` or inside it.
std::string below(const std::filesystem::path& base, const std::filesystem::path& path) {
  const std::string& whole = path.native();
  const std::string& prefix = base.native();
  // A path no longer than base can only be base itself, so the part below it is empty.
  if (whole.size() <= prefix.size()) return {};
  // The root folder "/" already ends with the separator the others lack.
  const std::size_t skip = prefix.ends_with('/') ? prefix.size() : prefix.size() + 1;
  return whole.substr(skip);
}

}  // namespace

AppResult<std::filesystem::path> resolve_artifact_root(const std::filesystem::path& folder) {
  auto resolved = real_path(folder);
  if (!resolved) {
    return AppError::not_found(fill_placeholders(
        kCantOpenBaseText, {decode_lossy(folder.native()), resolved.error().to_string()}));
  }
  return std::move(resolved).value();
}

AppResult<ResolvedArtifactPath> resolve_artifact_path(const std::filesystem::path& base,
                                                      std::string_view relative, bool allow_empty) {
  // An empty path means the base itself, and only callers that pass allow_empty accept it.
  if (relative.empty()) {
    if (!allow_empty) return AppError::invalid(std::string(kPathMustNotBeEmpty));
    return ResolvedArtifactPath{base, {}};
  }
  auto pieces = VELMORAN_TRY(artifacts_detail::split_relative_path(relative));
  return artifacts_detail::resolve_pieces(base, pieces, relative);
}

namespace artifacts_detail {

AppResult<std::vector<std::string>> split_relative_path(std::string_view relative) {
  const auto refuse = [&] {
    return AppError::invalid(fill_placeholders(kInvalidPathText, {relative}));
  };
  // A leading "/" would make joining replace the base, so absolute paths are refused.
  if (relative.starts_with('/')) return refuse();
  std::vector<std::string> pieces;
  std::size_t start = 0;
  bool first = true;
  // Using <= reads the piece after the last "/", or the whole string when there is none. For
  // example, "a//b/" yields "a" and "b", because empty pieces are skipped.
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view piece = relative.substr(start, end - start);
    // ".." is refused anywhere, and "." only as the first piece. So "./a" fails, while "a/./b"
    // yields "a" and "b".
    if (piece == ".." || (first && piece == ".")) return refuse();
    if (!piece.empty() && piece != ".") pieces.emplace_back(piece);
    first = false;
    start = end + 1;
  }
  return pieces;
}

AppResult<ResolvedArtifactPath> resolve_pieces(const std::filesystem::path& base,
                                               const std::vector<std::string>& pieces,
                                               std::string_view as_sent) {
  std::filesystem::path joined = base;
  for (const std::string& piece : pieces)
    joined /= piece;
  auto resolved = real_path(joined);
  if (!resolved) return app_error_from_io(resolved.error());
  // The syntax check cannot catch a link inside the base that points outward, so the resolved path
  // itself is compared with the base.
  if (!tools::is_inside(resolved->native(), base.native())) {
    return AppError::invalid(fill_placeholders(kPathEscapesText, {as_sent}));
  }
  std::string below_base = below(base, *resolved);
  return ResolvedArtifactPath{std::move(resolved).value(), std::move(below_base)};
}

tools::ConfinedPath confined_route(const std::filesystem::path& base,
                                   const ResolvedArtifactPath& resolved) {
  // The route carries the resolved target, the base, and the part below the base, for the helpers
  // that open it.
  return tools::ConfinedPath{resolved.path, base, resolved.below_base};
}

AppError app_error_from_engine_io(const EngineError& error) {
  // Only an engine error that carries an IoError keeps its I/O classification. Any other error
  // becomes Other with its text.
  if (const IoError* io = error.io()) return app_error_from_io(*io);
  return AppError::other(error.to_string());
}

}  // namespace artifacts_detail
}  // namespace velmoran::app
