/*
 * Turns an HTML string into plain text in a fixed order of whole-string passes. First, script and
 * style elements are cut out with their contents. Then every remaining tag is dropped, with
 * line-break tags leaving a "\n". Then a few entities are replaced. Finally, lines are trimmed and
 * runs of blank lines folded. Entities are decoded only after tags are gone, so a decoded "&lt;"
 * is never read as a tag.
 */
#include "velmoran/tools/html_to_text.h"

#include <array>
#include <cstddef>
#include <utility>

#include "velmoran/base/utf8.h"

namespace velmoran::tools {

namespace {

constexpr std::array<std::string_view, 11> kLineBreakTags = {"p",  "div", "br", "li", "tr", "h1",
                                                             "h2", "h3",  "h4", "h5", "h6"};

// Replacements run in this array order, each one over the whole text before the next.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kEntities = {{
    {"&nbsp;", " "},
    {"&amp;", "&"},
    {"&quot;", "\""},
    {"&apos;", "'"},
    {"&#39;", "'"},
    {"&lt;", "<"},
    {"&gt;", ">"},
}};

// Drops everything from each "<name" to the next "</name>" inclusive, matched case-insensitively.
// An opening without a closing tag drops the rest of the text.
std::string remove_elements(std::string_view text, std::string_view name) {
  // Offsets in the lower-cased copy are offsets in the text: ASCII
  // lower-casing keeps every byte where it is.
  const std::string lowered = to_lower_ascii(text);
  const std::string open = std::string("<").append(name);
  const std::string close = std::string("</").append(name).append(">");
  std::string out;
  std::size_t position = 0;
  for (;;) {
    const std::size_t start = lowered.find(open, position);
    if (start == std::string::npos) {
      out.append(text.substr(position));
      return out;
    }
    out.append(text.substr(position, start - position));
    // The search for the closing tag starts at the opening, so an element's contents are never
    // searched for a further opening.
    const std::size_t end = lowered.find(close, start);
    if (end == std::string::npos) return out;
    position = end + close.size();
  }
}

// Takes the bytes between "<" and ">", drops leading slashes so closing tags count too, and
// compares the name up to the first white space; e.g. "/P class=x" gives "p" and true.
bool is_line_break_tag(std::string_view tag) {
  const std::string lowered = to_lower_ascii(tag);
  std::string_view name = lowered;
  while (!name.empty() && name.front() == '/')
    name.remove_prefix(1);
  std::size_t end = 0;
  while (end < name.size()) {
    const Utf8Char decoded = decode_utf8_at(name, end);
    // Undecodable bytes are stepped over and never end the name.
    if (decoded.valid && is_white_space(decoded.scalar)) break;
    end += decoded.length;
  }
  name = name.substr(0, end);
  for (const std::string_view candidate : kLineBreakTags) {
    if (name == candidate) return true;
  }
  return false;
}

// An unclosed "<" ends the output there; the text after it is dropped.
std::string strip_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t open = text.find('<', position);
    if (open == std::string_view::npos) {
      out.append(text.substr(position));
      break;
    }
    out.append(text.substr(position, open - position));
    const std::size_t close = text.find('>', open + 1);
    if (close == std::string_view::npos) break;
    // A tag like "</li>" becomes one "\n", so list items and paragraphs stay on separate lines for
    // fold_lines.
    if (is_line_break_tag(text.substr(open + 1, close - open - 1))) out += '\n';
    position = close + 1;
  }
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t position = 0;
  for (;;) {
    const std::size_t found = text.find(from, position);
    if (found == std::string_view::npos) break;
    out.append(text.substr(position, found - position));
    out.append(to);
    position = found + from.size();
  }
  out.append(text.substr(position));
  return out;
}

// Trims each line, drops leading blank lines and keeps one empty line per run of blank ones; e.g.
// "\n a \n\n\n b" gives "a\n\nb\n".
std::string fold_lines(std::string_view text) {
  std::string out;
  bool previous_blank = true;  // so that leading blank lines vanish
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.empty()) {
      if (!previous_blank) out += '\n';
      previous_blank = true;
    } else {
      out.append(line);
      out += '\n';
      previous_blank = false;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string html_to_text(std::string_view html) {
  // Script and style go first so strip_tags cannot leave their contents behind as text.
  std::string text = remove_elements(html, "script");
  text = remove_elements(text, "style");
  text = strip_tags(text);
  for (const auto& [entity, replacement] : kEntities)
    text = replace_all(text, entity, replacement);
  text = fold_lines(text);
  // Cuts the "\n" fold_lines ends with, and a folded blank line after the last text, by keeping
  // only as many leading bytes as the trimmed view holds.
  text.resize(trim_end_white_space(text).size());
  return text;
}

}  // namespace velmoran::tools
