// The Files view's operations on the folder an agent works in (a project's
// folder, or the "workspace" folder of a profile): list one level of a
// folder, preview one file, delete one file or folder. The files there are
// called artifacts; every path exchanged with the front end is relative to
// that base folder, its pieces joined by "/".
//
//   auto entries = VELMORAN_TRY(list_artifacts(project_folder, "src"));
//   auto preview = VELMORAN_TRY(read_artifact(project_folder, "src/logo.png"));
//
// Confinement. Each call resolves the base folder afresh (every link, "."
// and ".." resolved) and then the path it was given, links followed; a path
// that does not end at the base folder or inside it, compared by whole
// components, is refused. The work after the check walks the checked,
// link-free route from a descriptor of the base folder one component at a
// time without following links, so a link swapped in after the check fails
// the call instead of leading elsewhere. Listing and previewing follow links
// that stay inside the base folder; deletion never follows the last
// component: naming a link deletes the link, not what it leads to, so a link
// to the base folder itself (or to anything else) never takes its target
// with it. Paths through a link that leads outside are refused as escaping.
//
// Ignore rules (listing only). For each folder from the base folder down to
// the listed folder, the patterns of its ".gitignore" and then ".ignore"
// (gitignore syntax, links to them followed, FIFOs and the like skipped)
// form one matcher in which the last matching line decides, so a ".ignore"
// line wins over a ".gitignore" line of the same folder. An entry is asked of
// each matcher by its path below the matcher's folder: the entry itself
// first, then, while no line decides, each enclosing folder, nearest first.
// The deepest matcher that decides wins; an ignored entry is left out. Unlike
// git, a "!" line re-includes an entry even inside an ignored folder, a link
// to a folder counts as a folder, and ".ignore" files count. Ignore files
// above the base folder, a repository's exclude file and the global ignore
// file play no part. A file that can't be read, and the rest of a file from
// its first line that is not UTF-8, are left out without a message. Entries
// named ".git" are never listed; other names beginning with "." are.
//
// Threading: no state; any thread. Every function blocks on the file system
// and reads the disk as it is at that moment (nothing is cached).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/app/dto/app_records.h"
#include "velmoran/app/error/app_error.h"

namespace velmoran::app {

// A file larger than this is not read for a preview; one of exactly this
// size is.
inline constexpr std::uint64_t kMaxPreviewBytes = 10485760;
// The ignore files of a folder, in the order their lines are read.
inline constexpr std::array<std::string_view, 2> kIgnoreFileNames{".gitignore", ".ignore"};
// An entry of this exact name is never listed.
inline constexpr std::string_view kGitFolderName = ".git";

// The texts of the refusals; "{}" marks where a value goes.
// NotFound. Placeholders: the base folder as given, the I/O error's text.
inline constexpr std::string_view kCantOpenBaseText = "can't open '{}': {}";
// Invalid: an empty path for preview or deletion.
inline constexpr std::string_view kPathMustNotBeEmpty = "path must not be empty";
// Invalid: an absolute path, a first piece ".", or a ".." piece. Placeholder:
// the path as sent.
inline constexpr std::string_view kInvalidPathText = "invalid path '{}'";
// Invalid: the resolved path lies outside the base folder. Placeholder: the
// path as sent.
inline constexpr std::string_view kPathEscapesText = "path '{}' escapes the project folder";
// Invalid: the folder to list is not a folder.
inline constexpr std::string_view kNotAFolder = "not a folder";
// Invalid: a preview of a folder. Placeholder: the path as sent.
inline constexpr std::string_view kIsADirectoryText = "'{}' is a directory";

// The base folder with every link, "." and ".." resolved. Errors: NotFound
// kCantOpenBaseText with `folder` (invalid UTF-8 as U+FFFD) and the system's
// error when it is missing or can't be resolved (a project folder moved away).
AppResult<std::filesystem::path> resolve_artifact_root(const std::filesystem::path& folder);

// A relative path that passed the check.
struct ResolvedArtifactPath {
  // Absolute, every link resolved; the base folder or inside it.
  std::filesystem::path path;
  // The same below the base folder, "/"-joined; empty for the base folder.
  std::string below_base;
};

// Checks `relative` against the resolved `base`: empty gives the base folder
// when `allow_empty`; pieces are split at "/", and empty pieces and "." after
// the first are skipped ("a//b", "a/./b" and "a/" pass). Errors: Invalid
// kPathMustNotBeEmpty; Invalid kInvalidPathText (leading "/", first piece ".",
// any ".."); `app_error_from_io` when nothing is there or a folder on the way
// can't be entered; Invalid kPathEscapesText when the result lies outside.
AppResult<ResolvedArtifactPath> resolve_artifact_path(const std::filesystem::path& base,
                                                      std::string_view relative, bool allow_empty);

// The MIME type the preview reports for a file name: by the extension after
// the last "." (none for ".bashrc"), compared without regard to ASCII case:
// png, jpg, jpeg, gif, webp, svg, bmp, ico and pdf. Nothing for any other.
std::optional<std::string_view> preview_mime_type(std::string_view file_name);

// One level of the folder `dir` (nothing or "" for the base folder itself)
// below `base_folder`, as described at the top of this file: folders first,
// then files, each group by name in byte order. An entry whose metadata can't
// be read (a dangling link) is left out. Errors: those of
// `resolve_artifact_root` and `resolve_artifact_path`; Invalid kNotAFolder;
// `app_error_from_io` when the folder can't be opened or read (no partial
// list).
AppResult<std::vector<ArtifactEntryDto>> list_artifacts(const std::filesystem::path& base_folder,
                                                        std::optional<std::string_view> dir);

// The preview of the file at `path` below `base_folder`: "too_large" (not
// read) above kMaxPreviewBytes; "image" with base64 when the MIME type is an
// image type (by the extension alone); "text" when the bytes are UTF-8;
// "binary" otherwise. The MIME type is the resolved target's. Errors: those
// of the two resolvers; Invalid kIsADirectoryText for a folder;
// `app_error_from_io` when it can't be read, or is a FIFO, device or socket
// (never opened, so a preview can't hang on one).
AppResult<ArtifactContentDto> read_artifact(const std::filesystem::path& base_folder,
                                            std::string_view path);

// Deletes the entry at `path` below `base_folder`: a folder with everything
// in it (links inside removed as links), a file, or a link itself (never its
// target, even a dangling one). The folders leading to it are resolved and
// checked like any path; the last component is removed relative to the
// checked folder without following it. The base folder can't be named.
// Errors: those of the two resolvers; `app_error_from_io` when nothing is
// there or a removal fails (a folder that fails part-way keeps what was not
// yet removed).
AppResult<void> delete_artifact(const std::filesystem::path& base_folder, std::string_view path);

}  // namespace velmoran::app
