// The release manifest the update feed answers with, read strictly.
//
// The feed answers GET <feed>/api/updater/<target>/<arch>/<current version>
// with 200 and a JSON object:
//
//   {
//     "version": "0.9.0",                        required, a semantic version
//     "notes": "What changed …",                 optional text ("body" is read too)
//     "pub_date": "2026-12-01T10:00:00Z",        optional, RFC 3339
//     "platforms": {                             required, keyed "<target>-<arch>"
//       "linux-x86_64": {
//         "url": "https://…/velmoran-studio",    required, http(s); the new executable
//         "signature": "…"                       required: the minisign signature file
//       }                                        of that executable, as its text or
//     }                                          as the base64 of its text
//   }
//
// Strict means: valid JSON with no repeated keys, every field of the right
// type, the required ones present, the version and date well formed, and an
// entry for this platform. Keys that are no field are skipped, so a feed may
// add fields later. (A feed that has nothing newer may also answer 204.)
//
// Threading: pure functions; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "velmoran/app/updater/update_error.h"
#include "velmoran/app/updater/version.h"

namespace velmoran::app::updater {

// Every failure to read a manifest: the reason fills "{}".
inline constexpr std::string_view kInvalidManifest = "the update manifest is not valid: {}";
// The reason when the manifest has no entry for the running platform.
inline constexpr std::string_view kNoPlatformEntry = "no release for platform `{}`";
// The reason for a version that is not a semantic version.
inline constexpr std::string_view kInvalidVersion = "`{}` is not a semantic version";
// The reason for a download URL that is neither http nor https.
inline constexpr std::string_view kInvalidDownloadUrl = "`{}` is not an http or https URL";

// This build's platform key: "<target>-<arch>".
inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kArch = "x86_64";
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

struct PlatformRelease {
  std::string url;
  std::string signature;  // the minisign signature file's text (decoded)
};

struct ReleaseManifest {
  std::string version_text;
  SemanticVersion version;
  std::string notes;
  std::optional<std::string> pub_date;
  PlatformRelease release;  // this platform's entry
};

// Reads a manifest for `platform`. Errors: kInvalidManifest with the JSON
// reader's message or one of the reasons above.
UpdateResult<ReleaseManifest> parse_manifest(std::string_view text,
                                             std::string_view platform = kPlatformKey);

}  // namespace velmoran::app::updater
