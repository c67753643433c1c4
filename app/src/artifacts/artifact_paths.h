// What the three Files view operations share beyond the public contract: the
// split of a relative path into its pieces, resolution of pieces below the
// base folder, and the link-free route the later opens walk.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/app/artifacts/artifacts.h"
#include "velmoran/tools/confinement.h"

namespace velmoran::app::artifacts_detail {

// The pieces of a relative path that passed the syntax check (no empty, "."
// or ".." piece left). Errors: Invalid kInvalidPathText with `relative`.
AppResult<std::vector<std::string>> split_relative_path(std::string_view relative);

// `base` joined with `pieces`, resolved with links followed and checked to be
// `base` or inside it. `as_sent` is the path the caller gave, for the
// messages. Errors: `app_error_from_io`; Invalid kPathEscapesText.
AppResult<ResolvedArtifactPath> resolve_pieces(const std::filesystem::path& base,
                                               const std::vector<std::string>& pieces,
                                               std::string_view as_sent);

// The route the opening helpers walk from `base` to `resolved`.
tools::ConfinedPath confined_route(const std::filesystem::path& base,
                                   const ResolvedArtifactPath& resolved);

// The `AppError` of an engine call that failed on I/O (anything else becomes
// Other with its display text).
AppError app_error_from_engine_io(const EngineError& error);

}  // namespace velmoran::app::artifacts_detail
