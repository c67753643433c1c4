/*
 * Parses TOML text into a Document that keeps the source layout. Blank lines, comments and leading
 * blanks build up in a pending string and become the prefix of the next header or key/value line,
 * and text after a value becomes its decor suffix. run checks that the whole input is valid UTF-8,
 * skips a byte-order mark, then reads line by line. Headers move section_ and section_path_,
 * key/value lines go under section_, and tables, lines and inline pairs all draw increasing
 * positions from one counter. parse turns a failure's byte span into a message with
 * describe_error.
 */
#include "config/toml/parser.h"

#include "velmoran/base/utf8.h"
#include "velmoran/config/toml/error_place.h"

namespace velmoran::toml {

namespace detail {

namespace {

constexpr std::string_view kInvalidUtf8 = "invalid UTF-8";
constexpr std::string_view kControlInComment = "control characters are not allowed in comments";
constexpr std::string_view kExpectedLineEnd = "expected a line end or a comment";
constexpr std::string_view kInvalidKey = "invalid key";
constexpr std::string_view kMultilineKey = "multi-line strings are not allowed as keys";
constexpr std::string_view kExpectedEquals = "expected `=` after the key";
constexpr std::string_view kMissingValue = "missing value";
constexpr std::string_view kInvalidValue = "invalid value";
constexpr std::string_view kExpectedTableClose = "expected `]` to close the table header";
constexpr std::string_view kExpectedArrayTableClose =
    "expected `]]` to close the array-of-tables header";
constexpr std::string_view kExpectedArraySeparator = "expected `,` or `]` in the array";
constexpr std::string_view kExpectedInlineSeparator = "expected `,` or `}` in the inline table";
constexpr std::string_view kInlineTrailingComma =
    "a trailing comma is not allowed in an inline table";
constexpr std::string_view kInlineNewline = "line breaks are not allowed in an inline table";
constexpr std::string_view kTooDeep = "values are nested too deeply";
// parse_value recurses through arrays and inline tables, so this cap on nesting bounds the depth
// of that recursion.
constexpr std::size_t kMaxDepth = 128;

// Builds a dotted name for messages from the base path plus the first count key parts, with no
// quoting. Base {a} with parts b.c and count 1 gives "a.b".
std::string join_path(const std::vector<std::string>& base, const std::vector<KeyPart>& parts,
                      std::size_t count) {
  std::string out;
  for (const std::string& name : base) {
    if (!out.empty()) out += '.';
    out += name;
  }
  for (std::size_t index = 0; index < count; ++index) {
    if (!out.empty()) out += '.';
    out += parts[index].name;
  }
  return out;
}

std::string duplicate_key(const std::string& path) {
  return "duplicate key `" + path + "`";
}

std::string duplicate_table(const std::string& path) {
  return "table `" + path + "` is defined more than once";
}

std::string not_a_dotted_table(const std::string& path) {
  return "dotted keys cannot add to `" + path + "`, which is defined elsewhere";
}

std::string value_not_table(const std::string& path) {
  return "`" + path + "` holds a value, not a table";
}

// Accepts ASCII letters, digits, '-' and '_' only. It is also used to end true and false, so that
// `truex` is not read as a boolean.
bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

ParseError Parser::error(std::string message, std::size_t offset, std::size_t length) const {
  // The line is quoted unless it holds a value whose key path the is_secret option flagged.
  return ParseError{std::move(message), Span{offset, length}, !secret_line_};
}

Parsed<Document> Parser::run() {
  if (const auto invalid = find_invalid_utf8(text_)) {
    return error(std::string(kInvalidUtf8), *invalid);
  }
  // The byte-order mark is recorded on the document and is not part of any line's text.
  if (text_.starts_with("\xEF\xBB\xBF")) {
    document_.set_bom(true);
    pos_ = 3;
  }
  section_ = &document_.root();
  std::string pending;
  while (!at_end()) {
    const std::size_t line_start = pos_;
    // Reset for each line; parse_key_value sets it once the key path is known.
    secret_line_ = false;
    skip_blanks();
    // Blanks with no line end at the end of input become trailing text.
    if (at_end()) {
      pending.append(text_.substr(line_start));
      break;
    }
    const char c = peek();
    // Blank and comment-only lines are not items. Their text collects in pending until a header or
    // key/value line takes it as its prefix.
    if (c == '#' || c == '\n' || c == '\r') {
      if (c == '#') VELMORAN_TRY(skip_comment());
      VELMORAN_TRY(parse_line_end());
      pending.append(text_.substr(line_start, pos_ - line_start));
      continue;
    }
    // pending is cleared explicitly because a moved-from std::string is left in an unspecified
    // state.
    std::string prefix = std::move(pending);
    pending.clear();
    // The prefix also takes this line's leading blanks.
    prefix.append(text_.substr(line_start, pos_ - line_start));
    if (c == '[') {
      VELMORAN_TRY(parse_header_line(std::move(prefix)));
    } else {
      VELMORAN_TRY(parse_key_value_line(std::move(prefix)));
    }
  }
  // Comments and blank lines after the last item become the document's trailing text.
  document_.set_trailing(std::move(pending));
  return std::move(document_);
}

std::string Parser::skip_blanks() {
  const std::size_t start = pos_;
  while (peek() == ' ' || peek() == '\t')
    ++pos_;
  return std::string(text_.substr(start, pos_ - start));
}

Parsed<void> Parser::skip_comment() {
  // At "#": everything up to the line end, which stays unread.
  ++pos_;
  while (!at_end()) {
    const auto c = static_cast<unsigned char>(peek());
    // A lone carriage return does not end the comment; it falls into the control-character check
    // below and is rejected.
    if (c == '\n' || (c == '\r' && peek(1) == '\n')) break;
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      return error(std::string(kControlInComment), pos_);
    }
    ++pos_;
  }
  return ok();
}

Parsed<std::string> Parser::parse_line_end() {
  // At end of input the line end is empty, so the last line needs no newline.
  if (at_end()) return std::string();
  if (peek() == '\n') {
    ++pos_;
    return std::string("\n");
  }
  if (peek() == '\r' && peek(1) == '\n') {
    pos_ += 2;
    return std::string("\r\n");
  }
  if (peek() == '\r') return error(std::string(kBareCarriageReturn), pos_);
  return error(std::string(kExpectedLineEnd), pos_);
}

// Blanks and an optional comment after a value or header; the line end stays.
Parsed<std::string> Parser::parse_line_rest() {
  const std::size_t start = pos_;
  skip_blanks();
  if (peek() == '#') VELMORAN_TRY(skip_comment());
  return std::string(text_.substr(start, pos_ - start));
}

Parsed<std::string> Parser::parse_simple_key() {
  const char c = peek();
  if (c == '"') {
    // Triple quotes are checked first and the error covers all three characters.
    if (starts_with("\"\"\"")) return error(std::string(kMultilineKey), pos_, 3);
    return parse_basic_string();
  }
  if (c == '\'') {
    if (starts_with("'''")) return error(std::string(kMultilineKey), pos_, 3);
    return parse_literal_string();
  }
  const std::size_t start = pos_;
  while (is_bare_key_char(peek()))
    ++pos_;
  // An empty bare key, as in `= 1`, is reported at the current byte.
  if (pos_ == start) return error(std::string(kInvalidKey), pos_);
  return std::string(text_.substr(start, pos_ - start));
}

// Blanks are allowed around dots, but blanks after the last part are left unread by rewinding to
// part_end. The raw text and span therefore cover only the key itself: `a . b = 1` gives the parts
// a and b and the raw text `a . b`.
Parsed<ParsedKey> Parser::parse_key() {
  ParsedKey key;
  const std::size_t start = pos_;
  while (true) {
    const std::size_t part_start = pos_;
    std::string name = VELMORAN_TRY(parse_simple_key());
    key.parts.push_back(KeyPart{std::move(name), Span{part_start, pos_ - part_start}});
    const std::size_t part_end = pos_;
    skip_blanks();
    if (peek() != '.') {
      pos_ = part_end;
      break;
    }
    ++pos_;
    skip_blanks();
  }
  key.raw = std::string(text_.substr(start, pos_ - start));
  key.span = Span{start, pos_ - start};
  return key;
}

Parsed<void> Parser::parse_header_line(std::string prefix) {
  // `[[` opens an array-of-tables header. header.raw keeps the text between the brackets, blanks
  // included.
  const bool is_array = starts_with("[[");
  pos_ += is_array ? 2 : 1;
  const std::size_t raw_start = pos_;
  skip_blanks();
  ParsedKey key = VELMORAN_TRY(parse_key());
  skip_blanks();
  Header header;
  header.raw = std::string(text_.substr(raw_start, pos_ - raw_start));
  if (is_array ? !starts_with("]]") : peek() != ']') {
    return error(std::string(is_array ? kExpectedArrayTableClose : kExpectedTableClose), pos_);
  }
  pos_ += is_array ? 2 : 1;
  header.prefix = std::move(prefix);
  header.suffix = VELMORAN_TRY(parse_line_rest());
  header.line_end = VELMORAN_TRY(parse_line_end());
  return define_table(key, is_array, std::move(header));
}

Parsed<void> Parser::define_table(const ParsedKey& key, bool is_array, Header header) {
  Table* parent = &document_.root();
  std::vector<std::string> path;
  // Every part except the last must reach a table. Missing ones are created as Implicit tables,
  // and an array of tables continues in its latest element, so `[a.b]` after `[[a]]` lands in the
  // last a.
  for (std::size_t index = 0; index + 1 < key.parts.size(); ++index) {
    const KeyPart& part = key.parts[index];
    Item* item = parent->find(part.name);
    if (item == nullptr) {
      Table implicit(TableKind::Implicit);
      implicit.set_span(part.span);
      item = parent->insert(part.name, Item(std::move(implicit)));
    }
    if (Table* table = item->as_table()) {
      parent = table;
    } else if (ArrayOfTables* array = item->as_array_of_tables()) {
      parent = &array->tables.back();
    } else {
      return error(value_not_table(join_path({}, key.parts, index + 1)), part.span.offset,
                   part.span.length);
    }
    path.push_back(part.name);
  }

  const KeyPart& last = key.parts.back();
  path.push_back(last.name);
  Table table(is_array ? TableKind::ArrayElement : TableKind::Standard);
  table.set_span(key.span);
  // Headers draw from the same position counter as lines, so the order of the whole file is
  // recorded.
  table.set_position(next_position_++);
  table.header() = std::move(header);

  Item* existing = parent->find(last.name);
  if (is_array) {
    if (existing == nullptr) {
      ArrayOfTables array;
      array.tables.push_back(std::move(table));
      existing = parent->insert(last.name, Item(std::move(array)));
    } else if (ArrayOfTables* array = existing->as_array_of_tables()) {
      array->tables.push_back(std::move(table));
    } else {
      return error(duplicate_key(join_path({}, key.parts, key.parts.size())), key.span.offset,
                   key.span.length);
    }
    // Key/value lines that follow go into the newest element.
    section_ = &existing->as_array_of_tables()->tables.back();
  } else {
    if (existing == nullptr) {
      existing = parent->insert(last.name, Item(std::move(table)));
    } else if (Table* implicit = existing->as_table();
               implicit != nullptr && implicit->kind() == TableKind::Implicit) {
      // A table made implicitly by an earlier header may be defined once; its
      // sub-tables stay where they are.
      implicit->set_kind(TableKind::Standard);
      implicit->set_span(table.span());
      implicit->set_position(table.position());
      implicit->header() = std::move(table.header());
    } else {
      // Anything else already at this key, whether a value or a table that is not Implicit, is
      // reported as a table defined twice.
      return error(duplicate_table(join_path({}, key.parts, key.parts.size())), key.span.offset,
                   key.span.length);
    }
    section_ = existing->as_table();
  }
  // The header's names feed later error paths and the secret check for the lines of this section.
  section_path_ = std::move(path);
  return ok();
}

Parsed<KeyValue> Parser::parse_key_value(ParsedKey& key) {
  key = VELMORAN_TRY(parse_key());
  KeyValue key_value;
  key_value.key_raw = key.raw;
  key_value.key_span = key.span;
  key_value.key_suffix = skip_blanks();
  if (peek() != '=') return error(std::string(kExpectedEquals), pos_);
  ++pos_;
  // value_path_ grows by this key's parts only while the value is parsed and is cut back
  // afterwards, so values nested inside see their full path.
  const std::size_t path_size = value_path_.size();
  for (const KeyPart& part : key.parts)
    value_path_.push_back(part.name);
  // For key b under [a], is_secret sees the path a, b.
  if (options_.is_secret && options_.is_secret(value_path_)) secret_line_ = true;
  std::string value_prefix = skip_blanks();
  key_value.value = VELMORAN_TRY(parse_value());
  // The blanks between `=` and the value become the value's decor prefix.
  key_value.value.decor().prefix = std::move(value_prefix);
  value_path_.resize(path_size);
  return key_value;
}

Parsed<void> Parser::parse_key_value_line(std::string prefix) {
  // Each line starts again from the current section's path.
  value_path_ = section_path_;
  ParsedKey key;
  KeyValue key_value = VELMORAN_TRY(parse_key_value(key));
  key_value.prefix = std::move(prefix);
  key_value.value.decor().suffix = VELMORAN_TRY(parse_line_rest());
  key_value.line_end = VELMORAN_TRY(parse_line_end());
  key_value.position = next_position_++;
  return insert_key_value(*section_, key, std::move(key_value));
}

Parsed<void> Parser::insert_key_value(Table& table, const ParsedKey& key, KeyValue key_value) {
  Table* parent = &table;
  // Dotted prefixes create Dotted tables on demand, so `a.b.c = 1` makes a and b and puts c inside
  // b.
  for (std::size_t index = 0; index + 1 < key.parts.size(); ++index) {
    const KeyPart& part = key.parts[index];
    Item* item = parent->find(part.name);
    if (item == nullptr) {
      Table dotted(TableKind::Dotted);
      dotted.set_span(part.span);
      item = parent->insert(part.name, Item(std::move(dotted)));
    }
    Table* child = item->as_table();
    if (child == nullptr) {
      const std::string path = join_path(section_path_, key.parts, index + 1);
      if (item->as_array_of_tables() != nullptr) {
        return error(not_a_dotted_table(path), part.span.offset, part.span.length);
      }
      return error(value_not_table(path), part.span.offset, part.span.length);
    }
    // Dotted keys may only continue tables that dotted keys of this same
    // section made; tables with headers are closed to them.
    if (child->kind() != TableKind::Dotted) {
      return error(not_a_dotted_table(join_path(section_path_, key.parts, index + 1)),
                   part.span.offset, part.span.length);
    }
    parent = child;
  }
  const KeyPart& last = key.parts.back();
  // A key already present at the last part, as a value or a table, is a duplicate.
  if (parent->find(last.name) != nullptr) {
    return error(duplicate_key(join_path(section_path_, key.parts, key.parts.size())),
                 key.span.offset, key.span.length);
  }
  parent->insert(last.name, Item(std::move(key_value)));
  return ok();
}

Parsed<Value> Parser::parse_value() {
  const std::size_t start = pos_;
  const char c = peek();
  Value value;
  // A value must start on the same line as its `=`.
  if (at_end() || c == '\n' || c == '\r' || c == '#') {
    return error(std::string(kMissingValue), pos_);
  }
  if (c == '"') {
    const bool multiline = starts_with("\"\"\"");
    std::string text = VELMORAN_TRY(multiline ? parse_multiline_string('"') : parse_basic_string());
    value = Value::string(std::move(text), std::string(text_.substr(start, pos_ - start)));
  } else if (c == '\'') {
    const bool multiline = starts_with("'''");
    std::string text =
        VELMORAN_TRY(multiline ? parse_multiline_string('\'') : parse_literal_string());
    value = Value::string(std::move(text), std::string(text_.substr(start, pos_ - start)));
  } else if (starts_with("true") && !is_bare_key_char(peek(4))) {
    pos_ += 4;
    value = Value::boolean(true);
  } else if (starts_with("false") && !is_bare_key_char(peek(5))) {
    pos_ += 5;
    value = Value::boolean(false);
  } else if (c == '[' || c == '{') {
    // Depth counts open arrays and inline tables.
    if (depth_ >= kMaxDepth) return error(std::string(kTooDeep), pos_);
    ++depth_;
    value = VELMORAN_TRY(c == '[' ? parse_array() : parse_inline_table());
    --depth_;
  } else if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == 'i' || c == 'n') {
    value = VELMORAN_TRY(parse_number_or_datetime());
  } else {
    return error(std::string(kInvalidValue), pos_);
  }
  value.set_span(Span{start, pos_ - start});
  return value;
}

// Blanks, comments and line breaks between array elements.
Parsed<std::string> Parser::skip_array_space() {
  const std::size_t start = pos_;
  while (true) {
    skip_blanks();
    if (peek() == '#') VELMORAN_TRY(skip_comment());
    // Unlike inline tables, arrays may run over several lines; the loop goes on while a line end
    // follows.
    if (!at_newline()) break;
    VELMORAN_TRY(parse_line_end());
  }
  return std::string(text_.substr(start, pos_ - start));
}

Parsed<Value> Parser::parse_array() {
  ++pos_;
  Array array;
  while (true) {
    // Space before the closing bracket is kept as the array's trailing text.
    std::string space = VELMORAN_TRY(skip_array_space());
    if (peek() == ']') {
      ++pos_;
      array.set_trailing(std::move(space));
      break;
    }
    Value element = VELMORAN_TRY(parse_value());
    element.decor().prefix = std::move(space);
    // Space after an element, before its comma or bracket, becomes its suffix. trailing_comma
    // records whether the last element had a comma after it.
    element.decor().suffix = VELMORAN_TRY(skip_array_space());
    array.values().push_back(std::move(element));
    array.set_trailing_comma(false);
    if (peek() == ',') {
      ++pos_;
      array.set_trailing_comma(true);
      continue;
    }
    if (peek() == ']') {
      ++pos_;
      break;
    }
    return error(std::string(kExpectedArraySeparator), pos_);
  }
  return Value::array(std::move(array));
}

Parsed<Value> Parser::parse_inline_table() {
  const std::size_t open = pos_;
  ++pos_;
  Table table(TableKind::Inline);
  std::string space = skip_blanks();
  // An inline table must stay on one line. A `#` is rejected here too, since a comment would run
  // to the line end.
  const auto line_break_error = [&]() -> Parsed<void> {
    if (at_newline() || peek() == '#') return error(std::string(kInlineNewline), pos_);
    return ok();
  };
  VELMORAN_TRY(line_break_error());
  if (peek() == '}') {
    ++pos_;
    table.set_trailing(std::move(space));
  } else {
    while (true) {
      ParsedKey key;
      KeyValue key_value = VELMORAN_TRY(parse_key_value(key));
      key_value.prefix = std::move(space);
      key_value.value.decor().suffix = skip_blanks();
      key_value.position = next_position_++;
      VELMORAN_TRY(line_break_error());
      // Keys of an inline table are relative to it, not to the section.
      const std::vector<std::string> section_path = std::move(section_path_);
      // After parse_key_value, value_path_ is back to the inline table's own path. For `t = { x =
      // 1, x = 2 }` under [a], the duplicate is reported as a.t.x.
      section_path_ = {value_path_.begin(), value_path_.end()};
      auto inserted = insert_key_value(table, key, std::move(key_value));
      // The section path is restored before the insert result is checked, so an error still leaves
      // it intact.
      section_path_ = section_path;
      VELMORAN_TRY(std::move(inserted));
      if (peek() == ',') {
        ++pos_;
        space = skip_blanks();
        VELMORAN_TRY(line_break_error());
        // A comma directly before `}` is rejected.
        if (peek() == '}') return error(std::string(kInlineTrailingComma), pos_);
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        break;
      }
      return error(std::string(kExpectedInlineSeparator), pos_);
    }
  }
  Value value = Value::inline_table(std::move(table));
  // This span runs from the opening brace through the closing one.
  value.as_inline_table()->set_span(Span{open, pos_ - open});
  return value;
}

}  // namespace detail

Result<Document> parse(std::string_view text, const ParseOptions& options) {
  detail::Parser parser(text, options);
  auto document = parser.run();
  if (!document) {
    const detail::ParseError& failure = document.error();
    // Only here does the internal error become text. A secret line's quote_line is false, so its
    // source line is not shown.
    return TomlError{describe_error(text, failure.span, failure.message, failure.quote_line)};
  }
  return std::move(document).value();
}

}  // namespace velmoran::toml
