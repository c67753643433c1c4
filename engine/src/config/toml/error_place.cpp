/*
 * Formats a parse error as a header line with its line and column, both counted from 1, then
 * optionally the source line with carets under the failing span, then the message. The column
 * counts Unicode scalar values in the lossily decoded text before the offset, not bytes.
 */
#include "velmoran/config/toml/error_place.h"

#include <algorithm>

#include "velmoran/base/utf8.h"

namespace velmoran::toml {

std::string describe_error(std::string_view source, Span span, std::string_view message,
                           bool quote_line) {
  // An offset past the end is clamped to the end, so errors at end of input still point at the
  // last line.
  const std::size_t offset = std::min(span.offset, source.size());
  const std::size_t line_start = [&] {
    const std::size_t newline =
        offset == 0 ? std::string_view::npos : source.rfind('\n', offset - 1);
    return newline == std::string_view::npos ? 0 : newline + 1;
  }();
  std::size_t line_end = source.find('\n', offset);
  if (line_end == std::string_view::npos) line_end = source.size();
  std::string_view line = source.substr(line_start, line_end - line_start);
  // Without this, a CRLF line end would leave a carriage return in the quoted line.
  if (line.ends_with('\r')) line.remove_suffix(1);

  const std::size_t line_number =
      static_cast<std::size_t>(std::count(
          source.begin(), source.begin() + static_cast<std::ptrdiff_t>(line_start), '\n')) +
      1;
  const std::string before =
      decode_lossy(line.substr(0, std::min(offset - line_start, line.size())));
  const std::size_t column = count_scalar_values(before) + 1;

  std::string out = "TOML parse error at line " + std::to_string(line_number) + ", column " +
                    std::to_string(column) + "\n";
  if (quote_line) {
    const std::string number = std::to_string(line_number);
    const std::string gutter(number.size(), ' ');
    // Marks the span's characters on this line, at least one.
    const std::size_t marked_end = std::min(offset + span.length, line_start + line.size());
    const std::size_t marked =
        offset < marked_end
            ? count_scalar_values(decode_lossy(source.substr(offset, marked_end - offset)))
            : 0;
    // Tabs stay tabs under the line so that the marker lines up in any editor.
    std::string indent;
    for (const char c : before) {
      if (c == '\t') {
        indent += '\t';
      } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
        indent += ' ';
      }
    }
    out += gutter + " |\n";
    out += number + " | " + decode_lossy(line) + "\n";
    // An empty span, or one that starts at the line end, still gets one caret.
    out += gutter + " | " + indent + std::string(std::max<std::size_t>(marked, 1), '^') + "\n";
  }
  out += message;
  out += '\n';
  return out;
}

}  // namespace velmoran::toml
