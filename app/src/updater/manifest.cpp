/*
 * Parses an update manifest in JSON and picks out the release for one platform. parse_manifest
 * checks the version and the optional notes and date, and requires exactly one entry for the
 * platform. read_release reads that entry's url and signature, and is_http_url checks the url's
 * form. signature_text turns the signature into the text of a minisign signature file. Every
 * failure becomes one invalid-manifest error carrying the reason.
 */
#include "velmoran/app/updater/manifest.h"

#include <sodium.h>

#include "velmoran/base/fixed_text.h"
#include "velmoran/base/json_record.h"
#include "velmoran/base/time.h"

namespace velmoran::app::updater {

namespace {

constexpr std::string_view kSignatureFileStart = "untrusted comment:";

UpdateError invalid(std::string_view reason) {
  return {fill_placeholders(kInvalidManifest, {reason})};
}

UpdateError invalid(const EngineError& error) {
  const JsonError* json_error = error.json();
  // JSON errors give just their message; other errors give their full text.
  return invalid(json_error != nullptr ? json_error->message : error.to_string());
}

// The signature as its file's text: given plainly, or base64 of that text.
std::optional<std::string> signature_text(const std::string& given) {
  if (given.starts_with(kSignatureFileStart)) return given;
  // Base64 never decodes longer than its input, so a buffer of the input's size is enough; line
  // breaks inside it are skipped.
  std::string decoded(given.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(),
                        given.data(), given.size(), "\r\n", &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  decoded.resize(length);
  // Decoding alone is not enough: the result must also look like a signature file.
  if (!decoded.starts_with(kSignatureFileStart)) return std::nullopt;
  return decoded;
}

bool is_http_url(std::string_view url) {
  return (url.starts_with("https://") && url.size() > 8) ||
         (url.starts_with("http://") && url.size() > 7);
}

Result<PlatformRelease> read_release(const json::Json& value) {
  auto record =
      VELMORAN_TRY(json::RecordReader::open(value, "PlatformRelease", {"url", "signature"}));
  PlatformRelease release;
  release.url = VELMORAN_TRY(record.required<std::string>("url"));
  release.signature = VELMORAN_TRY(record.required<std::string>("signature"));
  return release;
}

}  // namespace

UpdateResult<ReleaseManifest> parse_manifest(std::string_view text, std::string_view platform) {
  // Duplicate keys are kept so a second entry for the same platform can be refused below, rather
  // than one silently overriding the other.
  auto value = json::parse_keeping_duplicates(text);
  if (!value.has_value()) return invalid(value.error());
  auto record = json::RecordReader::open(*value, "ReleaseManifest",
                                         {"version", "notes", "body", "pub_date", "platforms"});
  if (!record.has_value()) return invalid(record.error());
  if (!value->is_object()) return invalid(json::invalid_type(*value, "a JSON object").message);

  ReleaseManifest manifest;
  auto version = record->required<std::string>("version");
  if (!version.has_value()) return invalid(version.error());
  manifest.version_text = *version;
  const auto parsed = parse_version(manifest.version_text);
  if (!parsed) return invalid(fill_placeholders(kInvalidVersion, {manifest.version_text}));
  manifest.version = *parsed;

  auto notes = record->optional<std::string>("notes");
  if (!notes.has_value()) return invalid(notes.error());
  auto body = record->optional<std::string>("body");
  if (!body.has_value()) return invalid(body.error());
  // notes wins over body; with neither, the notes are empty.
  manifest.notes = notes->value_or(body->value_or(std::string()));

  auto pub_date = record->optional<std::string>("pub_date");
  if (!pub_date.has_value()) return invalid(pub_date.error());
  if (*pub_date) {
    // The date is only checked to be RFC 3339; the text, not a parsed value, is kept.
    if (auto date = parse_rfc3339(**pub_date); !date.has_value()) return invalid(date.error());
  }
  manifest.pub_date = *pub_date;

  const json::Json* platforms = record->find("platforms");
  if (platforms == nullptr) return invalid(json::missing_field("platforms").message);
  if (!platforms->is_object()) {
    return invalid(json::invalid_type(*platforms, "a map").message);
  }
  const json::Json* entry = nullptr;
  for (const auto& [key, release_value] : platforms->items()) {
    // Keys other than the wanted platform are ignored.
    if (key != platform) continue;
    if (entry != nullptr) return invalid(json::duplicate_field(platform).message);
    entry = &release_value;
  }
  if (entry == nullptr) return invalid(fill_placeholders(kNoPlatformEntry, {platform}));
  auto release = read_release(*entry);
  if (!release.has_value()) return invalid(release.error());
  if (!is_http_url(release->url)) {
    return invalid(fill_placeholders(kInvalidDownloadUrl, {release->url}));
  }
  auto signature = signature_text(release->signature);
  if (!signature) return invalid("`signature` is not a minisign signature");
  // Stored in its decoded file form, so verification always gets the text.
  release->signature = std::move(*signature);
  manifest.release = std::move(*release);
  return manifest;
}

}  // namespace velmoran::app::updater
