/*
 * Serves the page's files from an embedded table sorted by path. find_asset maps a request path to
 * its entry, and mime_type_for_path picks the Content-Type from the file's extension.
 * content_security_policy builds a policy that admits the application's own origin plus the listed
 * script hashes.
 */
#include "velmoran/app/shell/assets.h"

#include <algorithm>
#include <array>
#include <utility>

namespace velmoran::app::shell {

namespace {

constexpr std::string_view kEntryPath = "/index.html";

// Scripts must be served with a JavaScript type or module scripts are refused;
// text gets an explicit charset so the page never guesses.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kMimeTypes{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".ico", "image/x-icon"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".wasm", "application/wasm"},
}};

}  // namespace

const EmbeddedAsset* find_asset(const EmbeddedAssets& assets, std::string_view request_path) {
  // Only the bare root is rewritten; any other path, query text included, is looked up exactly as
  // given, so "/?x=1" finds an entry only if one has that exact path.
  const std::string_view path = request_path == "/" ? kEntryPath : request_path;
  // Binary search: it gives the right answer only while assets.files is sorted ascending by path
  // under the same < used here.
  const auto found = std::lower_bound(
      assets.files.begin(), assets.files.end(), path,
      [](const EmbeddedAsset& asset, std::string_view key) { return asset.path < key; });
  if (found == assets.files.end() || found->path != path) return nullptr;
  return &*found;
}

std::string content_security_policy(const EmbeddedAssets& assets) {
  // Each script hash becomes a 'sha256-…' source of script-src, so two hashes A and B give
  // "script-src 'self' 'sha256-A' 'sha256-B'".
  std::string policy = "default-src 'self'; script-src 'self'";
  for (const std::string_view hash : assets.script_hashes) {
    policy += " 'sha256-";
    policy += hash;
    policy += '\'';
  }
  policy +=
      "; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; "
      "connect-src ipc: http://ipc.localhost";
  return policy;
}

std::string_view mime_type_for_path(std::string_view path) {
  // The extension comes from the last path segment only and is matched case-sensitively:
  // "/v1.2/readme" has none, "/a/b.min.js" gives ".js", and "/logo.PNG" falls back to
  // octet-stream.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view extension = name.substr(dot);
  for (const auto& [known, type] : kMimeTypes) {
    if (known == extension) return type;
  }
  return "application/octet-stream";
}

}  // namespace velmoran::app::shell
