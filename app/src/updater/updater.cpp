/*
 * Checks a release feed for a newer version, downloads it and swaps it in for the running
 * executable. settings_for_feed and fill_endpoint build the feed url, and check_for_update fetches
 * the manifest and keeps only a newer release. download_update streams the file under a size cap
 * while reporting progress. download_and_install ties these to signature checking before
 * replace_executable writes the file. Each failure is returned as an UpdateError with a reason.
 */
#include "velmoran/app/updater/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <system_error>

#include "velmoran/app/updater/minisign.h"
#include "velmoran/base/atomic_file.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::app::updater {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // Searching resumes after the inserted text, so a replacement that contains the pattern is not
  // replaced again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

UpdateResult<void> require_https(const UpdaterSettings& settings, std::string_view url) {
  if (url.starts_with("https://")) return UpdateResult<void>::ok();
  // Plain http passes only when allow_http is set; any other scheme fails.
  if (settings.allow_http && url.starts_with("http://")) return UpdateResult<void>::ok();
  return UpdateError{fill_placeholders(kNotHttps, {url})};
}

std::optional<std::uint64_t> content_length(const llm::HttpResponse& response) {
  const auto header = response.header("Content-Length");
  if (!header) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] =
      std::from_chars(header->data(), header->data() + header->size(), length);
  // The whole header must be digits: "12abc", a leading "+" or a value beyond 64 bits gives no
  // length rather than a wrong one.
  if (error != std::errc() || end != header->data() + header->size()) return std::nullopt;
  return length;
}

// Reads a manifest body, at most kMaxManifestBytes of it.
UpdateResult<std::string> read_manifest_body(llm::HttpResponse& response,
                                             const CancellationToken& token) {
  std::string body;
  while (true) {
    auto piece = response.next_chunk(token);
    if (!piece.has_value()) {
      return UpdateError{fill_placeholders(kFeedUnreachable, {piece.error().to_string()})};
    }
    // A null piece marks the end of the body.
    if (!*piece) return body;
    body += **piece;
    // Checked after appending, so at most one chunk past the limit is held before the error.
    if (body.size() > kMaxManifestBytes) {
      return UpdateError{fill_placeholders(kInvalidManifest, {"the manifest is too large"})};
    }
  }
}

bool is_writable(const std::filesystem::path& path) {
  // The effective user's rights, as a write would meet them.
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

}  // namespace

UpdaterSettings settings_for_feed(std::string_view feed, std::string_view public_key,
                                  std::string_view current_version) {
  UpdaterSettings settings;
  while (feed.ends_with('/'))
    feed.remove_suffix(1);
  if (!feed.empty()) settings.endpoint = std::string(feed) + std::string(kEndpointPath);
  settings.public_key = std::string(public_key);
  settings.current_version = std::string(current_version);
  return settings;
}

std::string fill_endpoint(std::string_view endpoint, std::string_view current_version) {
  std::string url(endpoint);
  replace_all(url, "{{target}}", kTarget);
  replace_all(url, "{{arch}}", kArch);
  replace_all(url, "{{current_version}}", current_version);
  return url;
}

UpdateResult<std::optional<FoundUpdate>> check_for_update(const UpdaterSettings& settings,
                                                          const llm::HttpClient& http,
                                                          const CancellationToken& token) {
  using Found = std::optional<FoundUpdate>;
  // Without an endpoint or a key there is nothing to check, and that is not an error.
  if (settings.endpoint.empty() || settings.public_key.empty()) return Found();
  const std::string url = fill_endpoint(settings.endpoint, settings.current_version);
  VELMORAN_TRY(require_https(settings, url));
  // The manifest request asks for JSON; the download below sends no extra headers.
  auto response = llm::get(http, url, {{"Accept", "application/json"}}, token);
  if (!response.has_value()) {
    return UpdateError{fill_placeholders(kFeedUnreachable, {response.error().to_string()})};
  }
  // A 204 reply means no update, not an error.
  if (response->status() == 204) return Found();
  if (response->status() != 200) {
    return UpdateError{fill_placeholders(kFeedStatus, {std::to_string(response->status())})};
  }
  const std::string body = VELMORAN_TRY(read_manifest_body(*response, token));
  ReleaseManifest manifest = VELMORAN_TRY(parse_manifest(body));
  // If the current version does not parse, any release in the manifest is offered.
  const auto current = parse_version(settings.current_version);
  // No downgrade, and no reinstall of the same release.
  if (current && !is_newer(manifest.version, *current)) return Found();
  FoundUpdate update;
  update.version = manifest.version_text;
  update.current_version = settings.current_version;
  update.date = manifest.pub_date;
  update.body = manifest.notes;
  update.release = std::move(manifest.release);
  return Found(std::move(update));
}

UpdateResult<std::string> download_update(const UpdaterSettings& settings,
                                          const llm::HttpClient& http, std::string_view url,
                                          const DownloadEventHandler& on_event,
                                          const CancellationToken& token) {
  VELMORAN_TRY(require_https(settings, url));
  auto response = llm::get(http, url, {}, token);
  if (!response.has_value()) {
    return UpdateError{fill_placeholders(kDownloadFailed, {response.error().to_string()})};
  }
  if (response->status() != 200) {
    return UpdateError{fill_placeholders(kDownloadStatus, {std::to_string(response->status())})};
  }
  const std::string cap = std::to_string(settings.max_update_bytes);
  const auto announced = content_length(*response);
  // An announced length over the cap fails before any body byte is read.
  if (announced && *announced > settings.max_update_bytes) {
    return UpdateError{fill_placeholders(kDownloadTooLarge, {cap})};
  }
  on_event({DownloadEvent::Kind::Started, announced, 0});
  std::string bytes;
  while (true) {
    auto piece = response->next_chunk(token);
    if (!piece.has_value()) {
      return UpdateError{fill_placeholders(kDownloadFailed, {piece.error().to_string()})};
    }
    if (!*piece) break;
    // Checked before appending: with a cap of 100 bytes and 90 held, a 20-byte chunk fails and
    // nothing past the cap is stored.
    if (bytes.size() + (*piece)->size() > settings.max_update_bytes) {
      return UpdateError{fill_placeholders(kDownloadTooLarge, {cap})};
    }
    bytes += **piece;
    // Progress events carry the size of this chunk, not the running total.
    on_event({DownloadEvent::Kind::Progress, std::nullopt, (*piece)->size()});
  }
  // Without a Content-Length only the cap applies; with one, a body of any other size is an error.
  if (announced && bytes.size() != *announced) {
    return UpdateError{fill_placeholders(
        kDownloadIncomplete, {std::to_string(bytes.size()), std::to_string(*announced)})};
  }
  on_event({DownloadEvent::Kind::Finished, std::nullopt, 0});
  return bytes;
}

UpdateResult<void> check_replaceable(const std::filesystem::path& executable) {
  // The folder must be writable too, because the new file is written beside the old one before it
  // takes its place.
  if (!is_writable(executable) || !is_writable(executable.parent_path())) {
    return UpdateError{fill_placeholders(kNotWritable, {executable.string()})};
  }
  return UpdateResult<void>::ok();
}

UpdateResult<void> replace_executable(const std::filesystem::path& executable,
                                      std::string_view bytes) {
  VELMORAN_TRY(check_replaceable(executable));
  // The temporary file beside it takes over the old file's mode and owner.
  if (auto written = write_file_atomically(executable, bytes); !written.has_value()) {
    return UpdateError{fill_placeholders(kInstallFailed, {written.error().to_string()})};
  }
  return UpdateResult<void>::ok();
}

UpdateResult<void> download_and_install(const UpdaterSettings& settings,
                                        const llm::HttpClient& http, const FoundUpdate& update,
                                        const std::filesystem::path& executable,
                                        const DownloadEventHandler& on_event,
                                        const CancellationToken& token) {
  // Refused before anything is fetched: no download can help.
  VELMORAN_TRY(check_replaceable(executable));
  // The key is parsed before the download so a bad key costs no transfer, and the executable is
  // replaced only after the signature checks out.
  const PublicKey key = VELMORAN_TRY(parse_public_key(settings.public_key));
  const std::string bytes =
      VELMORAN_TRY(download_update(settings, http, update.release.url, on_event, token));
  VELMORAN_TRY(verify_signature(key, bytes, update.release.signature));
  return replace_executable(executable, bytes);
}

std::filesystem::path running_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  // An unreadable link gives an empty path, not an error.
  return error ? std::filesystem::path() : path;
}

}  // namespace velmoran::app::updater
