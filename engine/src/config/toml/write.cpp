#include "velmoran/config/toml/write.h"

#include <cstdio>

namespace velmoran::toml {

namespace {

bool is_control(char byte) {
  const auto code = static_cast<unsigned char>(byte);
  return (code < 0x20 && byte != '\t' && byte != '\n') || code == 0x7F;
}

bool has_control(std::string_view text) {
  for (const char byte : text) {
    if (is_control(byte)) return true;
  }
  return false;
}

bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (const char byte : key) {
    const bool allowed = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                         (byte >= '0' && byte <= '9') || byte == '-' || byte == '_';
    if (!allowed) return false;
  }
  return true;
}

// A basic string with every double quote, backslash and control character
// escaped. In the multi-line form line feeds stay as they are; in the one-line
// form they are escaped too.
std::string escaped(std::string_view text, bool multi_line) {
  std::string out = multi_line ? "\"\"\"\n" : "\"";
  for (const char byte : text) {
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += multi_line ? "\n" : "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (is_control(byte)) {
          char code[8];
          std::snprintf(code, sizeof code, "\\u%04X", static_cast<unsigned char>(byte));
          out += code;
        } else {
          out += byte;
        }
    }
  }
  out += multi_line ? "\"\"\"" : "\"";
  return out;
}

// `text` between `open` and `close`, as it is.
std::string enclosed(std::string_view open, std::string_view text, std::string_view close) {
  std::string out;
  out.reserve(open.size() + text.size() + close.size());
  out += open;
  out += text;
  out += close;
  return out;
}

}  // namespace

std::string write_key(std::string_view key) {
  if (is_bare_key(key)) return std::string(key);
  const bool needs_escapes_in_double_quotes = has(key, "\"") || has(key, "\\");
  if (needs_escapes_in_double_quotes && !has(key, "'") && !has_control(key) && !has(key, "\n")) {
    return enclosed("'", key, "'");
  }
  return escaped(key, /*multi_line=*/false);
}

std::string write_key_path(std::initializer_list<std::string_view> path) {
  std::string out;
  for (const std::string_view part : path) {
    if (!out.empty()) out += '.';
    out += write_key(part);
  }
  return out;
}

std::string write_string(std::string_view text) {
  const bool control = has_control(text);
  const bool line_feed = has(text, "\n");
  if (!control && !line_feed && !has(text, "\"") && !has(text, "\\")) {
    return enclosed("\"", text, "\"");
  }
  if (!control && !line_feed && !has(text, "'")) return enclosed("'", text, "'");
  // The line break after the opening quotes is dropped by every reader; it
  // keeps a leading line feed of the text, and a closing quote of the text
  // next to the delimiter is allowed (up to two).
  if (!control && !has(text, "\\") && !has(text, "\"\"\"")) {
    return enclosed("\"\"\"\n", text, "\"\"\"");
  }
  if (!control && !has(text, "'''")) return enclosed("'''\n", text, "'''");
  return escaped(text, line_feed);
}

std::string write_string_list(std::span<const std::string> texts) {
  if (texts.empty()) return "[]";
  if (texts.size() == 1) return "[" + write_string(texts.front()) + "]";
  std::string out = "[\n";
  for (const std::string& text : texts) {
    out += "    ";
    out += write_string(text);
    out += ",\n";
  }
  out += "]";
  return out;
}

}  // namespace velmoran::toml
