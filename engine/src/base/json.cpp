#include "velmoran/base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velmoran::json {

namespace {

// Our own texts for the faults nlohmann reports in its own words.
constexpr std::string_view kEofWhileParsingValue = "EOF while parsing a value";
constexpr std::string_view kEofWhileParsingList = "EOF while parsing a list";
constexpr std::string_view kEofWhileParsingObject = "EOF while parsing an object";
constexpr std::string_view kEofWhileParsingString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kKeyMustBeAString = "key must be a string";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kOutOfMemory = "out of memory";

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The entries of an object as nlohmann stores them; writing through this view
// is how a repeated key survives as a separate entry.
using Entries = Json::object_t::Container;

Entries& entries_of(Json& object) {
  return static_cast<Entries&>(object.get_ref<Json::object_t&>());
}

const Entries& entries_of(const Json& object) {
  return static_cast<const Entries&>(object.get_ref<const Json::object_t&>());
}

// " at line L column C" for the byte offset `offset` (the count of bytes read
// up to and including the offending one).
std::string at_position(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t index = 0; index < offset; ++index) {
    if (text[index] == '\n') {
      ++line;
      line_start = index + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

JsonError syntax_error(std::string_view message, std::string_view text, std::size_t offset) {
  return JsonError{std::string(message) + at_position(text, offset)};
}

// Where the first container beyond kMaxDepth opens. The text up to there has
// already been read without fault, so strings only need their escapes skipped.
std::size_t offset_of_too_deep_container(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t index = 0; index < text.size(); ++index) {
    const char c = text[index];
    if (in_string) {
      if (c == '\\') {
        ++index;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return index + 1;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

// What nlohmann's parser was doing when it failed, taken apart from its
// message ("... syntax error while parsing <context> - <detail>").
struct SyntaxFault {
  std::string_view context;        // "value", "object key", "object separator", "array", "object"
  std::string_view unexpected;     // a well-formed token out of place: "']'", "end of input", …
  std::string_view lexer_message;  // set instead when the token itself was malformed
};

SyntaxFault take_apart(std::string_view message) {
  SyntaxFault fault;
  constexpr std::string_view kContextStart = "syntax error while parsing ";
  constexpr std::string_view kUnexpected = "unexpected ";
  const auto context_at = message.find(kContextStart);
  if (context_at == std::string_view::npos) return fault;
  message.remove_prefix(context_at + kContextStart.size());
  const auto dash = message.find(" - ");
  if (dash == std::string_view::npos) return fault;
  fault.context = message.substr(0, dash);
  std::string_view detail = message.substr(dash + 3);
  if (detail.starts_with(kUnexpected)) {
    detail.remove_prefix(kUnexpected.size());
    fault.unexpected = detail.substr(0, detail.find(';'));
  } else {
    fault.lexer_message = detail.substr(0, detail.find("; last read: '"));
  }
  return fault;
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The text for a malformed token where a value (or a key's string) belongs;
// `offset` counts the bytes read up to and including the offending one.
std::string_view describe_bad_token(std::string_view lexer_message, std::string_view text,
                                    std::size_t offset) {
  // nlohmann counts the end of input as one more byte read.
  const bool input_exhausted = offset > text.size();
  if (lexer_message.starts_with("invalid string")) {
    if (input_exhausted) return kEofWhileParsingString;
    if (lexer_message.find("control character") != std::string_view::npos) return kControlCharacter;
    if (lexer_message.find("UTF-8") != std::string_view::npos) return kInvalidCodePoint;
    if (lexer_message.find("surrogate") != std::string_view::npos) return kLoneSurrogate;
    return kInvalidEscape;
  }
  if (input_exhausted) return kEofWhileParsingValue;
  if (lexer_message.starts_with("invalid number")) return kInvalidNumber;
  // A word that starts like true, false or null but goes wrong. nlohmann's
  // token text is unreliable here, so the word is found in the input.
  std::size_t word_start = offset - 1;
  while (word_start > 0 && is_ascii_letter(text[word_start - 1]))
    --word_start;
  const char first = text[word_start];
  if (first == 't' || first == 'f' || first == 'n') return kExpectedIdent;
  return kExpectedValue;
}

// A number token directly after digits: nlohmann ends "0" before the "1" of
// "01", where the rule is that a leading zero is not followed by digits.
bool is_leading_zero_fault(const SyntaxFault& fault, std::string_view text, std::size_t offset,
                           std::string_view token) {
  if (fault.unexpected != "number literal" || token.empty() || offset > text.size() ||
      offset < token.size() + 1) {
    return false;
  }
  return is_digit(text[offset - token.size() - 1]);
}

// Builds the tree from nlohmann's events, enforcing the depth limit and
// keeping repeated keys, and turns a failure into our message.
class TreeBuilder {
 public:
  TreeBuilder(Json& root, std::string_view text) : root_(root), text_(text) {}

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool value) { return place(Json(value)); }
  bool number_integer(Json::number_integer_t value) {
    // Non-negative integers arrive as unsigned, so a signed zero was written
    // "-0"; it reads as the double -0.0 so that writing it back keeps the sign.
    if (value == 0) return place(Json(-0.0));
    return place(Json(value));
  }
  bool number_unsigned(Json::number_unsigned_t value) { return place(Json(value)); }
  bool number_float(Json::number_float_t value, const std::string& /*text*/) {
    return place(Json(value));
  }
  bool string(std::string& value) { return place(Json(std::move(value))); }
  bool binary(Json::binary_t& /*value*/) { return false; }  // JSON text has no binary values

  bool start_object(std::size_t /*size*/) { return open(Json::value_t::object); }
  bool key(std::string& name) {
    auto& entries = entries_of(*open_.back());
    entries.emplace_back(std::move(name), Json());
    object_slot_ = &entries.back().second;
    just_opened_ = false;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*size*/) { return open(Json::value_t::array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& error) {
    error_ = describe(position, token, error);
    return false;
  }

  // The failure, once sax_parse has returned false.
  JsonError take_error() {
    if (error_) return std::move(*error_);
    return syntax_error(kRecursionLimitExceeded, text_, offset_of_too_deep_container(text_));
  }

 private:
  bool place(Json value) {
    just_opened_ = false;
    if (open_.empty()) {
      root_ = std::move(value);
      complete_ = !root_.is_structured();
      last_placed_ = &root_;
      return true;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      last_placed_ = &elements.back();
    } else {
      *object_slot_ = std::move(value);
      last_placed_ = object_slot_;
    }
    return true;
  }

  bool open(Json::value_t type) {
    // The handler stops the parse here; the depth error is built afterwards.
    if (open_.size() == static_cast<std::size_t>(kMaxDepth)) return false;
    place(Json(type));
    // Pointers into parents stay valid: only the innermost open container grows.
    open_.push_back(last_placed_);
    just_opened_ = true;
    return true;
  }

  bool close() {
    open_.pop_back();
    just_opened_ = false;
    complete_ = open_.empty();
    return true;
  }

  bool inside_array() const { return !open_.empty() && open_.back()->is_array(); }

  JsonError describe(std::size_t position, std::string_view token,
                     const nlohmann::detail::exception& error) const {
    // A float literal beyond the double range.
    if (error.id == 406) return syntax_error(kNumberOutOfRange, text_, position);
    const SyntaxFault fault = take_apart(error.what());
    if (is_leading_zero_fault(fault, text_, position, token)) {
      return syntax_error(kInvalidNumber, text_, position);
    }
    if (complete_) return syntax_error(kTrailingCharacters, text_, position);

    const bool malformed = !fault.lexer_message.empty();
    const bool end_of_input = fault.unexpected == "end of input";
    std::string_view message = kExpectedValue;
    if (fault.context == "value") {
      if (end_of_input) {
        message = just_opened_ && inside_array() ? kEofWhileParsingList : kEofWhileParsingValue;
      } else if (malformed) {
        message = describe_bad_token(fault.lexer_message, text_, position);
      } else if (fault.unexpected == "']'" && inside_array() && !just_opened_) {
        message = kTrailingComma;
      }
    } else if (fault.context == "object key") {
      if (end_of_input) {
        message = just_opened_ ? kEofWhileParsingObject : kEofWhileParsingValue;
      } else if (malformed && fault.lexer_message.starts_with("invalid string")) {
        message = describe_bad_token(fault.lexer_message, text_, position);
      } else if (fault.unexpected == "'}'" && !just_opened_) {
        message = kTrailingComma;
      } else {
        message = kKeyMustBeAString;
      }
    } else if (fault.context == "object separator") {
      message = end_of_input ? kEofWhileParsingObject : kExpectedColon;
    } else if (fault.context == "array") {
      message = end_of_input ? kEofWhileParsingList : kExpectedListCommaOrEnd;
    } else if (fault.context == "object") {
      message = end_of_input ? kEofWhileParsingObject : kExpectedObjectCommaOrEnd;
    }
    return syntax_error(message, text_, position);
  }

  Json& root_;
  std::string_view text_;
  std::vector<Json*> open_;      // the containers still open, outermost first
  Json* object_slot_ = nullptr;  // where the value of the last key goes
  Json* last_placed_ = nullptr;
  bool just_opened_ = false;  // the last event opened a container
  bool complete_ = false;     // the top-level value has ended
  std::optional<JsonError> error_;
};

Result<Json> parse_tree(std::string_view text) {
  // nlohmann skips a byte-order mark silently; JSON text must not start with one.
  if (text.starts_with(kByteOrderMark)) return syntax_error(kExpectedValue, text, 1);
  // nlohmann takes a NUL byte between tokens for the end of the input, which
  // would accept "1\0junk". No valid text holds a raw NUL, so such a text is
  // read with the NULs made \x01: that fails at the same place with the
  // message a NUL deserves (inside a string too).
  std::string without_nul;
  std::string_view input = text;
  if (text.find('\0') != std::string_view::npos) {
    without_nul.assign(text);
    std::replace(without_nul.begin(), without_nul.end(), '\0', '\x01');
    input = without_nul;
  }
  Json root;
  TreeBuilder builder(root, input);
  try {
    if (!Json::sax_parse(input.data(), input.data() + input.size(), &builder)) {
      return builder.take_error();
    }
  } catch (const std::bad_alloc&) {
    return JsonError{std::string(kOutOfMemory)};
  }
  return root;
}

bool has_repeated_key(const Entries& entries) {
  constexpr std::size_t kLinearScanLimit = 16;
  if (entries.size() < 2) return false;
  if (entries.size() <= kLinearScanLimit) {
    for (std::size_t later = 1; later < entries.size(); ++later) {
      for (std::size_t earlier = 0; earlier < later; ++earlier) {
        if (entries[earlier].first == entries[later].first) return true;
      }
    }
    return false;
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(entries.size());
  for (const auto& entry : entries) {
    if (!seen.insert(entry.first).second) return true;
  }
  return false;
}

// --- Writing ---------------------------------------------------------------

// Length of the well-formed UTF-8 sequence at `index`, or 0 with `bad_length`
// set to the length of the maximal ill-formed prefix there (Unicode's
// "maximal subpart"), which becomes one U+FFFD.
std::size_t utf8_sequence_length(std::string_view text, std::size_t index,
                                 std::size_t& bad_length) {
  const auto lead = static_cast<unsigned char>(text[index]);
  if (lead < 0x80) return 1;
  std::size_t continuation_count = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation_count = 1;
  } else if (lead == 0xE0) {
    continuation_count = 2;
    second_low = 0xA0;  // shorter forms are overlong
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    continuation_count = 2;
  } else if (lead == 0xED) {
    continuation_count = 2;
    second_high = 0x9F;  // U+D800..U+DFFF are surrogates
  } else if (lead == 0xF0) {
    continuation_count = 3;
    second_low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    continuation_count = 3;
  } else if (lead == 0xF4) {
    continuation_count = 3;
    second_high = 0x8F;  // beyond U+10FFFF otherwise
  } else {
    bad_length = 1;
    return 0;
  }
  for (std::size_t offset = 1; offset <= continuation_count; ++offset) {
    if (index + offset >= text.size()) {
      bad_length = offset;
      return 0;
    }
    const auto byte = static_cast<unsigned char>(text[index + offset]);
    const unsigned char low = offset == 1 ? second_low : 0x80;
    const unsigned char high = offset == 1 ? second_high : 0xBF;
    if (byte < low || byte > high) {
      bad_length = offset;
      return 0;
    }
  }
  return continuation_count + 1;
}

void write_string(std::string& out, std::string_view text) {
  constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
  constexpr char kHexDigits[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t index = 0;
  while (index < text.size()) {
    const auto byte = static_cast<unsigned char>(text[index]);
    if (byte >= 0x80) {
      std::size_t bad_length = 0;
      const std::size_t length = utf8_sequence_length(text, index, bad_length);
      if (length == 0) {
        out.append(kReplacementCharacter);
        index += bad_length;
      } else {
        out.append(text.substr(index, length));
        index += length;
      }
      continue;
    }
    switch (byte) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (byte < 0x20) {
          out.append("\\u00");
          out.push_back(kHexDigits[byte >> 4]);
          out.push_back(kHexDigits[byte & 0xF]);
        } else {
          out.push_back(static_cast<char>(byte));
        }
    }
    ++index;
  }
  out.push_back('"');
}

template <class Integer>
void write_integer(std::string& out, Integer number) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, result.ptr);
}

class Writer {
 public:
  // `indent` 0 writes compactly.
  explicit Writer(int indent) : indent_(indent) {}

  std::string write(const Json& value) {
    write_value(value, 0);
    return std::move(out_);
  }

 private:
  void write_value(const Json& value, int level) {
    switch (value.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        out_.append("null");
        return;
      case Json::value_t::boolean:
        out_.append(value.get<bool>() ? "true" : "false");
        return;
      case Json::value_t::number_integer:
        write_integer(out_, value.get<Json::number_integer_t>());
        return;
      case Json::value_t::number_unsigned:
        write_integer(out_, value.get<Json::number_unsigned_t>());
        return;
      case Json::value_t::number_float: {
        const double number = value.get<double>();
        out_.append(std::isfinite(number) ? format_double(number) : "null");
        return;
      }
      case Json::value_t::string:
        write_string(out_, value.get_ref<const std::string&>());
        return;
      case Json::value_t::binary: {
        // Only built in code; written as the array of its bytes.
        const auto& bytes = value.get_binary();
        out_.push_back('[');
        for (std::size_t index = 0; index < bytes.size(); ++index) {
          if (index > 0) out_.push_back(',');
          write_integer(out_, static_cast<unsigned>(bytes[index]));
        }
        out_.push_back(']');
        return;
      }
      case Json::value_t::array: {
        const auto& elements = value.get_ref<const Json::array_t&>();
        if (elements.empty()) {
          out_.append("[]");
          return;
        }
        out_.push_back('[');
        for (std::size_t index = 0; index < elements.size(); ++index) {
          if (index > 0) out_.push_back(',');
          new_line(level + 1);
          write_value(elements[index], level + 1);
        }
        new_line(level);
        out_.push_back(']');
        return;
      }
      case Json::value_t::object: {
        const auto& entries = entries_of(value);
        if (entries.empty()) {
          out_.append("{}");
          return;
        }
        out_.push_back('{');
        bool first = true;
        for (const auto& [key, member] : entries) {
          if (!first) out_.push_back(',');
          first = false;
          new_line(level + 1);
          write_string(out_, key);
          out_.append(indent_ > 0 ? ": " : ":");
          write_value(member, level + 1);
        }
        new_line(level);
        out_.push_back('}');
        return;
      }
    }
  }

  void new_line(int level) {
    if (indent_ == 0) return;
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(level * indent_), ' ');
  }

  int indent_;
  std::string out_;
};

}  // namespace

Result<Json> parse(std::string_view text) {
  auto value = VELMORAN_TRY(parse_tree(text));
  collapse_duplicates(value);
  return value;
}

Result<Json> parse_keeping_duplicates(std::string_view text) {
  return parse_tree(text);
}

void collapse_duplicates(Json& value) {
  if (value.is_array()) {
    for (auto& element : value.get_ref<Json::array_t&>())
      collapse_duplicates(element);
    return;
  }
  if (!value.is_object()) return;
  auto& entries = entries_of(value);
  for (auto& entry : entries)
    collapse_duplicates(entry.second);
  if (!has_repeated_key(entries)) return;

  Entries merged;
  // Views into the keys of `entries`, which stay put until the swap below.
  std::unordered_map<std::string_view, std::size_t> position_of;
  for (auto& [key, member] : entries) {
    const auto [found, inserted] = position_of.try_emplace(key, merged.size());
    if (inserted) {
      merged.emplace_back(key, std::move(member));
    } else {
      merged[found->second].second = std::move(member);
    }
  }
  entries.swap(merged);
}

std::string to_compact(const Json& value) {
  return Writer(0).write(value);
}

std::string to_pretty(const Json& value) {
  return Writer(2).write(value);
}

std::string format_double(double number) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "inf" : "-inf";
  if (number == 0) return std::signbit(number) ? "-0.0" : "0.0";

  // The shortest digits that read back exactly, then laid out as a person
  // would write them: positional while the point stays within 16 digits of
  // the first one (and at most 5 zeros after the point), else an exponent.
  char buffer[40];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const auto exponent_at = scientific.find('e');
  std::string digits;
  bool negative = false;
  for (char c : scientific.substr(0, exponent_at)) {
    if (c == '-') {
      negative = true;
    } else if (c != '.') {
      digits.push_back(c);
    }
  }
  int exponent = 0;
  std::string_view exponent_text = scientific.substr(exponent_at + 1);
  if (exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  std::string out = negative ? "-" : "";
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

}  // namespace velmoran::json
