// The canonical written forms of TOML keys, texts and lists of texts: what a
// writer puts into a file when it produces a value rather than keeping one
// the user wrote. Every form parses back to the text it was made from.
//
//   std::string line = toml::write_key(name) + " = " + toml::write_string(url) + "\n";
//
// Texts and keys must be UTF-8; their bytes are copied as they are, so the
// caller checks text from outside (a path from the system) before writing it.
//
// Threading: pure functions of their arguments.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace velmoran::toml {

// A key: bare when it is not empty and holds only ASCII letters, digits, "-"
// and "_"; else in single quotes when it holds a double quote or a backslash
// but no apostrophe and no control character; else in double quotes with
// TOML escapes.
std::string write_key(std::string_view key);

// A dotted key path, each part written by `write_key`, joined by ".".
std::string write_key_path(std::initializer_list<std::string_view> path);

// A text, in the first form that fits, where a control character is a byte
// below 0x20 other than tab and line feed, or 0x7F:
// 1. a basic string ("…") when it holds no double quote, backslash, control
//    character or line feed;
// 2. a literal string ('…') when it holds no apostrophe, control character or
//    line feed;
// 3. a multi-line basic string when it holds no control character, no
//    backslash and no run of three double quotes;
// 4. a multi-line literal string when it holds no control character and no
//    run of three apostrophes;
// 5. a basic string with escapes, multi-line when it holds a line feed.
// The multi-line forms open with a line break, which TOML drops, so a text
// that starts with a line feed keeps it.
std::string write_string(std::string_view text);

// A list of texts: "[]" when empty; "[" element "]" with one element; with
// more, "[" and a line feed, then each element on its own line after four
// blanks and followed by a comma, then "]" (no line feed after it).
std::string write_string_list(std::span<const std::string> texts);

}  // namespace velmoran::toml
