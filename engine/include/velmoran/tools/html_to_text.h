// Reducing an HTML page to the text a model can read, for web_fetch.
//
// Deliberately simple and linear, not an HTML parser: script and style
// elements go with their content, every tag goes (p, div, br, li, tr and h1 to
// h6 leave a line break, opening and closing alike), seven entities are
// decoded, and lines are trimmed with blank runs folded into one blank line.
//
//   html_to_text("<p>Hello<br>World</p>")  // "Hello\nWorld"
//
// Threading: pure function; any thread.
#pragma once

#include <string>
#include <string_view>

namespace velmoran::tools {

// In this order:
// 1. Script elements, then style elements, are cut out: from "<script"
//    (ASCII case ignored, so "<scripts" matches too) to the next "</script>"
//    written exactly so in any case, or to the end when none follows.
// 2. Every "<" up to the next ">" is a tag and is dropped ("<" without a ">"
//    drops the rest). A tag whose name (after leading "/", up to the first
//    white space, ASCII case ignored) is p, div, br, li, tr or h1..h6 becomes
//    "\n"; "<br/>" is not "br" and "< p>" has no name, so neither breaks.
//    Comments are tags up to their first ">".
// 3. "&nbsp;", "&amp;", "&quot;", "&apos;", "&#39;", "&lt;", "&gt;" are
//    replaced, each over the whole text before the next (so "&amp;lt;"
//    becomes "<"); no other entity is.
// 4. Lines (split at "\n", a "\r" before it dropped) are trimmed of Unicode
//    white space; leading blank lines vanish, a run of blank lines becomes
//    one, every kept line ends in "\n".
// 5. Trailing white space is removed.
// `html` should be valid UTF-8 (bytes that are not are copied through).
std::string html_to_text(std::string_view html);

}  // namespace velmoran::tools
