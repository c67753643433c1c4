// The front end as the executable carries it: every file of the built page,
// embedded at build time by the `velmoran_embed_assets` host tool, so that
// nothing is read from disk at run time.
//
// The shell serves these files from its own URI scheme and sends the content
// security policy built here with each of them. The policy lets the page run
// its own files ('self') and, by hash, exactly the scripts that were embedded:
// a script injected into the page at run time matches neither and is refused.
//
// Threading: the tables are immutable after static initialisation; every
// function here is pure and safe on any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velmoran::app::shell {

struct EmbeddedAsset {
  std::string_view path;       // absolute: "/index.html", "/assets/index-3f2a.js"
  std::string_view mime_type;  // as sent in Content-Type
  std::string_view bytes;
};

struct EmbeddedAssets {
  // Sorted by path (byte order), so lookups can bisect.
  std::span<const EmbeddedAsset> files;
  // Base64 of the SHA-256 digest of each script the page may run: every
  // embedded script file and every inline script of an embedded HTML page.
  std::span<const std::string_view> script_hashes;
};

// The front end compiled into this executable (the generated table).
const EmbeddedAssets& compiled_in_assets();

// The file served for a request path: "/" is "/index.html"; other paths match
// exactly (case-sensitive, no normalisation of "." or ".."). Null when none.
const EmbeddedAsset* find_asset(const EmbeddedAssets& assets, std::string_view request_path);

// The Content-Security-Policy header value for every response:
//   default-src 'self'; script-src 'self' 'sha256-…' …; style-src 'self'
//   'unsafe-inline'; font-src 'self'; img-src 'self' data:; connect-src ipc:
//   http://ipc.localhost
std::string content_security_policy(const EmbeddedAssets& assets);

// The MIME type the shell serves a file name with, by its extension
// ("application/octet-stream" for one it does not know). The host tool uses
// it when it embeds the files.
std::string_view mime_type_for_path(std::string_view path);

}  // namespace velmoran::app::shell
