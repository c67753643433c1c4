// The application's self-update: ask the update feed for a newer release,
// download it, check its minisign signature against the release key compiled
// into the application, and replace the running executable with it.
//
//   UpdaterSettings settings = ...;                      // feed, key, version
//   auto found = check_for_update(settings, *http, token);
//   if (found.has_value() && *found)
//     download_and_install(settings, *http, **found, executable_path(), on_event, token);
//
// With no feed or no key configured, updates are off: the check answers "no
// update" and nothing is fetched. Feeds and downloads go over https only,
// unless the settings allow plain http (the tests' loopback feed).
//
// The installed form is one executable the user may write: the new file is
// written beside it and renamed over it, keeping its mode, so a failure at
// any step leaves the old executable as it was. An executable the user may
// not replace (installed by the system's package manager) is refused before
// anything is downloaded.
//
// Threading: every function blocks on the network or the file system; call
// from a worker thread, never the GTK thread. Cancelling `token` ends a
// transfer at once with the engine's "request cancelled".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "velmoran/app/updater/manifest.h"
#include "velmoran/app/updater/update_error.h"
#include "velmoran/base/cancellation.h"
#include "velmoran/llm/http_client.h"

namespace velmoran::app::updater {

// The feed's path under its address; the placeholders are filled by
// `fill_endpoint`.
inline constexpr std::string_view kEndpointPath =
    "/api/updater/{{target}}/{{arch}}/{{current_version}}";

// A feed or download address that is not https (the address fills "{}").
inline constexpr std::string_view kNotHttps = "updates are only fetched over https, not from {}";
// The feed answered with a status other than 200 or 204.
inline constexpr std::string_view kFeedStatus = "the update feed answered with HTTP status {}";
// The download answered with a status other than 200.
inline constexpr std::string_view kDownloadStatus =
    "the update download answered with HTTP status {}";
// Talking to the feed or downloading failed (the transfer's error fills "{}").
inline constexpr std::string_view kFeedUnreachable = "the update feed could not be reached: {}";
inline constexpr std::string_view kDownloadFailed = "the update could not be downloaded: {}";
// More bytes than the cap allows (the cap in bytes fills "{}").
inline constexpr std::string_view kDownloadTooLarge = "the update is larger than {} bytes";
// The body ended before the announced length (received, announced).
inline constexpr std::string_view kDownloadIncomplete =
    "the update download ended early: {} of {} bytes received";
// The executable cannot be replaced by this user (its path fills "{}").
inline constexpr std::string_view kNotWritable =
    "Velmoran Studio cannot update itself: {} is not writable by this user. It was probably "
    "installed by the system's package manager; update it there instead.";
// Writing the new executable failed (the system's error fills "{}").
inline constexpr std::string_view kInstallFailed = "the update could not be installed: {}";

// A manifest larger than this is not a manifest.
inline constexpr std::size_t kMaxManifestBytes = 1u << 20;
// The largest executable an update may bring.
inline constexpr std::uint64_t kMaxUpdateBytes = 512ull << 20;

struct UpdaterSettings {
  // The feed's URL template (address + kEndpointPath); empty: updates are off.
  std::string endpoint;
  // The release key (see minisign.h); empty: updates are off.
  std::string public_key;
  // The running application's version, compared with the feed's.
  std::string current_version;
  // Plain http is accepted for the feed and the download (tests only).
  bool allow_http = false;
  std::uint64_t max_update_bytes = kMaxUpdateBytes;
};

// The settings from a feed address (an https URL, no trailing path; empty
// when none is configured) and the release key.
UpdaterSettings settings_for_feed(std::string_view feed, std::string_view public_key,
                                  std::string_view current_version);

// The endpoint with {{target}}, {{arch}} and {{current_version}} filled.
std::string fill_endpoint(std::string_view endpoint, std::string_view current_version);

// A newer release the feed offers, kept between the check and the install.
struct FoundUpdate {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::string body;
  PlatformRelease release;
};

// Asks the feed. Nullopt when updates are off (nothing is fetched), when the
// feed answers 204, or when its release is not newer than the running one.
// Errors: kNotHttps, kFeedUnreachable, kFeedStatus, kInvalidManifest.
UpdateResult<std::optional<FoundUpdate>> check_for_update(const UpdaterSettings& settings,
                                                          const llm::HttpClient& http,
                                                          const CancellationToken& token);

// One step of a download, as the page is told: Started (with the announced
// length when there is one), one Progress per received piece, Finished.
struct DownloadEvent {
  enum class Kind : std::uint8_t { Started, Progress, Finished };
  Kind kind = Kind::Started;
  std::optional<std::uint64_t> content_length;  // Started
  std::uint64_t chunk_length = 0;               // Progress
};
using DownloadEventHandler = std::function<void(const DownloadEvent&)>;

// Downloads `url` whole (at most `max_bytes`), reporting each step. Errors:
// kNotHttps, kDownloadFailed, kDownloadStatus, kDownloadTooLarge,
// kDownloadIncomplete.
UpdateResult<std::string> download_update(const UpdaterSettings& settings,
                                          const llm::HttpClient& http, std::string_view url,
                                          const DownloadEventHandler& on_event,
                                          const CancellationToken& token);

// Whether this user may replace `executable`: the file and its folder must be
// writable. Errors: kNotWritable.
UpdateResult<void> check_replaceable(const std::filesystem::path& executable);

// Replaces `executable` with `bytes`: a file beside it, renamed over it,
// keeping its mode. Errors: kNotWritable, kInstallFailed.
UpdateResult<void> replace_executable(const std::filesystem::path& executable,
                                      std::string_view bytes);

// The whole install: refuses an executable it may not replace, downloads the
// update, verifies its signature, then replaces `executable`. On any failure
// the executable is untouched. Errors: those of the steps and of
// `verify_signature` and `parse_public_key`.
UpdateResult<void> download_and_install(const UpdaterSettings& settings,
                                        const llm::HttpClient& http, const FoundUpdate& update,
                                        const std::filesystem::path& executable,
                                        const DownloadEventHandler& on_event,
                                        const CancellationToken& token);

// The running program's executable (the target of /proc/self/exe).
std::filesystem::path running_executable();

}  // namespace velmoran::app::updater
