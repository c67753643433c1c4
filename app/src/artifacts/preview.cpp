/*
 * Produces previews of one file below the artifact base. read_artifact resolves and opens the
 * entry confined to the base and refuses folders. A file whose size is above kMaxPreviewBytes is
 * reported as TooLarge, with its type and size, without being read. Otherwise the bytes are read
 * and returned as base64 Image when the extension maps to an image type, as Text when they are
 * valid UTF-8, and as Binary with no content otherwise. preview_mime_type maps extensions without
 * regard to ASCII case.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "artifacts/artifact_paths.h"
#include "velmoran/app/artifacts/artifacts.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/base/regular_file.h"
#include "velmoran/base/utf8.h"

namespace velmoran::app {
namespace {

struct MimeByExtension {
  std::string_view extension;
  std::string_view mime_type;
};

constexpr std::array<MimeByExtension, 9> kPreviewMimeTypes{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"bmp", "image/bmp"},
    {"ico", "image/x-icon"},
    {"pdf", "application/pdf"},
}};

// Standard base64 (RFC 4648 alphabet, "=" padding).
std::string encode_base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started 3-byte group yields 4 characters; for example, 4 bytes reserve (6 / 3) * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t index = 0;
  for (; index + 3 <= bytes.size(); index += 3) {
    // Packs three bytes into 24 bits, then emits four 6-bit indexes, highest first.
    const auto group =
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[index]) << 16 |
                                   static_cast<unsigned char>(bytes[index + 1]) << 8 |
                                   static_cast<unsigned char>(bytes[index + 2]));
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += kAlphabet[group >> 6 & 63];
    out += kAlphabet[group & 63];
  }
  // One or two bytes remain here; "M" encodes to "TQ==" and "Ma" to "TWE=".
  const std::size_t rest = bytes.size() - index;
  if (rest == 0) return out;
  std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[index]) << 16);
  if (rest == 2)
    group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[index + 1]) << 8);
  out += kAlphabet[group >> 18 & 63];
  out += kAlphabet[group >> 12 & 63];
  out += rest == 2 ? kAlphabet[group >> 6 & 63] : '=';
  out += '=';
  return out;
}

// Reads the opened file to its end, giving up (nothing) past `limit` bytes:
// the file grew beyond the preview limit after its size was checked.
Result<std::optional<std::string>, IoError> read_up_to(int fd, std::uint64_t limit) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried rather than reported.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return IoError::from_errno(errno);
    if (count == 0) return std::optional<std::string>(std::move(bytes));
    bytes.append(buffer, static_cast<std::size_t>(count));
    // Checked after each chunk, so at most limit plus one 64 KiB buffer is held before giving up.
    if (bytes.size() > limit) return std::optional<std::string>();
  }
}

ArtifactContentDto too_large(std::optional<std::string_view> mime_type, std::uint64_t size) {
  return ArtifactContentDto{PreviewKind::TooLarge, std::nullopt, std::nullopt,
                            mime_type ? std::optional<std::string>(*mime_type) : std::nullopt,
                            size};
}

}  // namespace

std::optional<std::string_view> preview_mime_type(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  // A name with no dot, or only a leading dot such as ".png", gets no type; "a.PNG" matches "png",
  // while "a." yields an empty extension that matches nothing.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view extension = file_name.substr(dot + 1);
  for (const MimeByExtension& known : kPreviewMimeTypes) {
    if (equals_ignore_ascii_case(extension, known.extension)) return known.mime_type;
  }
  return std::nullopt;
}

AppResult<ArtifactContentDto> read_artifact(const std::filesystem::path& base_folder,
                                            std::string_view path) {
  const std::filesystem::path base = VELMORAN_TRY(resolve_artifact_root(base_folder));
  const ResolvedArtifactPath target = VELMORAN_TRY(resolve_artifact_path(base, path, false));
  auto entry = tools::open_confined_entry(artifacts_detail::confined_route(base, target), false);
  if (!entry) return artifacts_detail::app_error_from_engine_io(entry.error());

  struct stat status {};
  // AT_SYMLINK_NOFOLLOW stats the entry itself, not a link's target.
  if (::fstatat(entry->folder.get(), entry->name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return app_error_from_io(IoError::from_errno(errno));
  }
  if (S_ISDIR(status.st_mode)) {
    return AppError::invalid(fill_placeholders(kIsADirectoryText, {path}));
  }
  const std::optional<std::string_view> mime_type =
      preview_mime_type(target.path.filename().native());
  // The size check runs on the stat result before opening, so an oversized file is never read.
  if (static_cast<std::uint64_t>(status.st_size) > kMaxPreviewBytes) {
    return too_large(mime_type, static_cast<std::uint64_t>(status.st_size));
  }

  auto file = open_regular_file_at(entry->folder.get(), entry->name.c_str(), O_NOFOLLOW, status);
  if (!file) return artifacts_detail::app_error_from_engine_io(file.error());
  // The reported size is the stat size, not the number of bytes actually read.
  const auto size = static_cast<std::uint64_t>(status.st_size);
  auto read = read_up_to(file->get(), kMaxPreviewBytes);
  if (!read) return app_error_from_io(read.error());
  // Nothing here means the file grew past the limit while it was being read.
  if (!read->has_value()) return too_large(mime_type, size);
  std::string bytes = std::move(**read);

  ArtifactContentDto content{PreviewKind::Binary, std::nullopt, std::nullopt,
                             mime_type ? std::optional<std::string>(*mime_type) : std::nullopt,
                             size};
  // Image types are always sent as base64, svg included. Any other type, pdf included, becomes
  // Text when its bytes are valid UTF-8, and otherwise stays Binary with neither text nor base64.
  if (mime_type && mime_type->starts_with("image/")) {
    content.kind = PreviewKind::Image;
    content.base64 = encode_base64(bytes);
  } else if (is_valid_utf8(bytes)) {
    content.kind = PreviewKind::Text;
    content.text = std::move(bytes);
  }
  return content;
}

}  // namespace velmoran::app
