// Parsing TOML 1.0 text into a `Document` (see document.h).
//
//   auto document = toml::parse(text);
//   if (!document) show(document.error().to_string());  // "TOML parse error: ..."
//
// Threading: pure function of its arguments.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "velmoran/base/result.h"
#include "velmoran/config/toml/document.h"

namespace velmoran::toml {

struct ParseOptions {
  // Tells which key paths hold secrets (an API key, request headers). An error
  // found on a line whose key path it accepts names the line and column but does
  // not quote the line, so the secret does not end up in an error text. The
  // path is the full key path from the document's root.
  std::function<bool(std::span<const std::string> key_path)> is_secret;
};

// Parses a whole document. Fails with `Toml`: a text that is not UTF-8, or
// anything TOML 1.0 does not allow (syntax, a key or table defined twice, a
// date that does not exist, an integer outside -2^127 .. 2^128-1: "integer
// number overflowed"). The error text names the place: line, column and the
// line itself, marked.
Result<Document> parse(std::string_view text, const ParseOptions& options = {});

}  // namespace velmoran::toml
