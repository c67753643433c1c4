// The TOML parser: one pass over the text, building the document tree and
// checking TOML's definition rules as it goes. The structure (lines, keys,
// tables, arrays) is in parser.cpp; the scalar values (strings, numbers, dates)
// in parser_scalars.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/base/result.h"
#include "velmoran/config/toml/document.h"
#include "velmoran/config/toml/parse.h"

namespace velmoran::toml::detail {

// Refused at the end of a line and inside multi-line strings alike.
inline constexpr std::string_view kBareCarriageReturn =
    "a carriage return must be followed by a line feed";

struct ParseError {
  std::string message;
  Span span;
  bool quote_line = true;
};

template <class T>
using Parsed = Result<T, ParseError>;

// Success of a step that yields nothing.
inline Parsed<void> ok() {
  return Parsed<void>::ok();
}

struct KeyPart {
  std::string name;
  Span span;
};

// A key as written: its parts and the text they span.
struct ParsedKey {
  std::vector<KeyPart> parts;
  std::string raw;
  Span span;
};

class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options) : text_(text), options_(options) {}

  Parsed<Document> run();

 private:
  // Lines and structure (parser.cpp).
  Parsed<void> parse_header_line(std::string prefix);
  Parsed<void> parse_key_value_line(std::string prefix);
  Parsed<std::string> parse_line_end();
  Parsed<std::string> parse_line_rest();
  Parsed<void> skip_comment();
  Parsed<ParsedKey> parse_key();
  Parsed<std::string> parse_simple_key();
  Parsed<KeyValue> parse_key_value(ParsedKey& key);
  Parsed<void> insert_key_value(Table& table, const ParsedKey& key, KeyValue key_value);
  Parsed<void> define_table(const ParsedKey& key, bool is_array, Header header);
  Parsed<Value> parse_value();
  Parsed<Value> parse_array();
  Parsed<Value> parse_inline_table();
  Parsed<std::string> skip_array_space();
  std::string skip_blanks();

  // Scalars (parser_scalars.cpp).
  Parsed<std::string> parse_basic_string();
  Parsed<std::string> parse_literal_string();
  Parsed<std::string> parse_multiline_string(char quote);
  // A backslash in a multi-line basic string: an escape, or the end of a
  // line that joins the next non-blank text.
  Parsed<void> parse_multiline_backslash(std::string& out);
  Parsed<void> parse_escape(std::string& out);
  Parsed<Value> parse_number_or_datetime();
  Parsed<Value> parse_number(std::string_view token, std::size_t start);
  Parsed<Value> parse_datetime(std::string_view token, std::size_t start);
  Parsed<void> check_string_char(unsigned char c, std::size_t offset, bool escapable);

  ParseError error(std::string message, std::size_t offset, std::size_t length = 1) const;
  bool at_end() const { return pos_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  bool starts_with(std::string_view prefix) const { return text_.substr(pos_).starts_with(prefix); }
  bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }

  std::string_view text_;
  const ParseOptions& options_;
  std::size_t pos_ = 0;
  std::uint64_t next_position_ = 1;
  Document document_;
  // The table whose section the parser is in; points into document_.
  Table* section_ = nullptr;
  std::vector<std::string> section_path_;
  // Full key path of the value being read, for the secret check.
  std::vector<std::string> value_path_;
  // The current line belongs to a secret; errors then do not quote it.
  bool secret_line_ = false;
  std::size_t depth_ = 0;
};

}  // namespace velmoran::toml::detail
