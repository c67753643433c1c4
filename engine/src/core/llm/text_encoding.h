// Decoding text in the encodings of the WHATWG Encoding Standard, for HTTP
// bodies whose Content-Type names a charset.
//
// Threading: pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmoran::llm {

// The encoding's name ("UTF-8", "windows-1252", "UTF-16LE", ...) for a label
// such as "latin1" or " ISO-8859-1 ", after trimming ASCII white space and
// ignoring ASCII case; nothing when the label is not one of the standard's.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// `bytes` decoded from `encoding` (a name returned by encoding_for_label) to
// UTF-8. Malformed or unmapped input becomes U+FFFD; a byte-order mark is not
// looked at. Never fails.
std::string decode_from_encoding(std::string_view bytes, std::string_view encoding);

// The value of the "charset" parameter of a media type such as
// `text/plain; charset="utf-8"` (parameter names in any case, values as
// tokens or quoted strings), or nothing when there is none or the text is not
// a media type.
std::optional<std::string> charset_parameter(std::string_view media_type);

// Unicode's full lower-case mapping in the root locale ("İ" becomes "i̇", not
// "i"), for matching servers' texts whatever letter case they chose. `text`
// is valid UTF-8; should ICU fail, ASCII letters are still lowered.
std::string to_lower_unicode(std::string_view text);

}  // namespace velmoran::llm
