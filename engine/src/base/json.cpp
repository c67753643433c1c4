#include "velmoran/base/json.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "velmoran/base/utf8.h"

namespace velmoran::json {

namespace {

// The reader's fault texts, each followed by " at line L column C".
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

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_white_space(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// What went wrong inside a token that does not scan to its end.
enum class Fault : std::uint8_t {
  None,
  Literal,        // starts like true, false or null, then goes wrong
  Number,         // breaks the number grammar
  Stray,          // a byte that starts no token
  ByteOrderMark,  // a first byte 0xEF that does not begin a whole byte-order mark
  StringControl,  // a raw byte below 0x20 inside a string
  StringUtf8,     // ill-formed UTF-8 inside a string
  StringSurrogate,
  StringEscape,
};

bool is_string_fault(Fault fault) {
  return fault >= Fault::StringControl;
}

// One token as far as it could be read. Offsets count the bytes read up to and
// including the last one looked at; running out of input counts as one more
// byte, which `at_position` clamps to the end again. The reader's positions
// have always been reported this way, and callers' tests pin them.
struct Token {
  enum class Kind : std::uint8_t { End, Structural, Literal, String, Number, Bad };
  Kind kind = Kind::End;
  Fault fault = Fault::None;
  char structural = 0;
  std::size_t start = 0;
  std::size_t offset = 0;
};

// Reads one JSON text into a tree. Containers are tracked on an explicit
// stack bounded by kMaxDepth, so hostile nesting costs neither call stack nor
// more than a fixed array. Objects keep repeated keys as separate entries;
// `parse` merges them afterwards. A NUL byte is an ordinary byte here: it
// starts no token and may not stand raw in a string, so it is refused where
// it stands instead of ending the text early.
class Reader {
 public:
  Reader(Json& root, std::string_view text)
      : root_(root), data_(text.data()), size_(text.size()), members_(pending_members()) {
    members_.clear();
  }

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  ~Reader() {
    members_.clear();
    // A huge object's worth of room is not kept for the next small text.
    if (members_.capacity() > 1024) std::vector<Member>().swap(members_);
  }

  // False when the text is refused; `error()` then says why.
  bool read() {
    if (size_ > 0 && byte_at(0) == 0xEF) return refuse_byte_order_mark();
    bool after_open_bracket = false;  // the value would be the first of an array
    for (;;) {
      skip_white_space();
      if (pos_ == size_) return fail_value(scan_token(), after_open_bracket);
      const char c = data_[pos_];
      switch (c) {
        case '[':
        case '{': {
          if (depth_ == kMaxDepth) return fail(kRecursionLimitExceeded, pos_ + 1);
          ++pos_;
          if (c == '[') {
            Json& array = place_empty(Json::value_t::array);
            frames_[depth_++] = Frame{&array.get_ref<Json::array_t&>(), nullptr, 0};
            skip_white_space();
            if (pos_ < size_ && data_[pos_] == ']') {
              ++pos_;
              --depth_;
              break;
            }
            after_open_bracket = true;
            continue;
          }
          Json& object = place_empty(Json::value_t::object);
          frames_[depth_++] = Frame{nullptr, &entries_of(object), members_.size()};
          skip_white_space();
          if (pos_ < size_ && data_[pos_] == '}') {
            ++pos_;
            --depth_;
            break;
          }
          if (!read_key(/*just_opened=*/true)) return false;
          after_open_bracket = false;
          continue;
        }
        case '"': {
          Json& string = place_empty(Json::value_t::string);
          if (!scan_string(string.get_ref<std::string&>())) return fail_value(bad_string_token());
          break;
        }
        case 't':
        case 'f':
        case 'n': {
          const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
          const std::size_t failed_at = scan_literal(word);
          if (failed_at != 0) return fail_value(bad_token(Fault::Literal, failed_at));
          if (c == 'n') {
            place(nullptr);
          } else {
            place(c == 't');
          }
          break;
        }
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
          if (!read_number()) return false;
          break;
        default:
          return fail_value(scan_token(), after_open_bracket);
      }
      after_open_bracket = false;
      switch (after_value()) {
        case Next::Value:
          continue;
        case Next::Done:
          return true;
        case Next::Failed:
          return false;
      }
    }
  }

  JsonError error() const {
    return syntax_error(error_message_, std::string_view(data_, size_), error_offset_);
  }

 private:
  struct Frame {
    Json::array_t* array;      // set for an array
    Entries* entries;          // set for an object
    std::size_t first_member;  // an object's first entry in `members_`
  };

  // An object entry while its object is still open. Entries keep their key
  // const, so a growing object would copy every key each time it moves its
  // entries; gathered here with movable keys, an object is filled once, at
  // its closing brace, with exactly the room it needs.
  using Member = std::pair<std::string, Json>;

  // One stack of open objects' entries a thread, reused from text to text
  // so that small texts allocate nothing for it.
  static std::vector<Member>& pending_members() {
    thread_local std::vector<Member> members;
    return members;
  }

  void close_object(const Frame& frame) {
    const auto first = members_.begin() + static_cast<std::ptrdiff_t>(frame.first_member);
    Entries& entries = *frame.entries;
    entries.reserve(static_cast<std::size_t>(members_.end() - first));
    for (auto member = first; member != members_.end(); ++member)
      entries.emplace_back(std::move(member->first), std::move(member->second));
    members_.erase(first, members_.end());
  }

  enum class Next { Value, Done, Failed };

  unsigned char byte_at(std::size_t index) const {
    return static_cast<unsigned char>(data_[index]);
  }

  void skip_white_space() {
    while (pos_ < size_ && is_white_space(data_[pos_]))
      ++pos_;
  }

  // --- Building --------------------------------------------------------------

  template <class Value>
  void place(Value&& value) {
    if (depth_ == 0) {
      root_ = Json(std::forward<Value>(value));
    } else if (Json::array_t* array = frames_[depth_ - 1].array) {
      array->emplace_back(std::forward<Value>(value));
    } else {
      *pending_value_ = Json(std::forward<Value>(value));
    }
  }

  // A new empty value of `type` where the next value goes.
  Json& place_empty(Json::value_t type) {
    if (depth_ == 0) {
      root_ = Json(type);
      return root_;
    }
    if (Json::array_t* array = frames_[depth_ - 1].array) return array->emplace_back(type);
    *pending_value_ = Json(type);
    return *pending_value_;
  }

  // --- Structure -------------------------------------------------------------

  // After a complete value: closes the containers that end here and reads
  // the separator (and, in an object, the next key) before the next value.
  Next after_value() {
    for (;;) {
      skip_white_space();
      if (depth_ == 0) {
        if (pos_ == size_) return Next::Done;
        fail_after(scan_token(), kTrailingCharacters, kTrailingCharacters);
        return Next::Failed;
      }
      const Frame& frame = frames_[depth_ - 1];
      const bool in_array = frame.array != nullptr;
      if (pos_ < size_) {
        const char c = data_[pos_];
        if (c == ',') {
          ++pos_;
          if (in_array) return Next::Value;
          skip_white_space();
          return read_key(/*just_opened=*/false) ? Next::Value : Next::Failed;
        }
        if (c == (in_array ? ']' : '}')) {
          ++pos_;
          if (!in_array) close_object(frame);
          --depth_;
          continue;
        }
      }
      if (in_array) {
        fail_after(scan_token(), kEofWhileParsingList, kExpectedListCommaOrEnd);
      } else {
        fail_after(scan_token(), kEofWhileParsingObject, kExpectedObjectCommaOrEnd);
      }
      return Next::Failed;
    }
  }

  // A key and its colon, with the reader at the key's first byte.
  bool read_key(bool just_opened) {
    if (pos_ == size_ || data_[pos_] != '"') return fail_key(scan_token(), just_opened);
    // Most keys are plain ASCII: taken straight from the text.
    const std::size_t first = pos_ + 1;
    const std::size_t special = next_special(first);
    if (special < size_ && data_[special] == '"') {
      members_.emplace_back(std::piecewise_construct,
                            std::forward_as_tuple(data_ + first, special - first),
                            std::forward_as_tuple());
      pos_ = special + 1;
    } else {
      members_.emplace_back();
      if (!scan_string(members_.back().first)) return fail_value(bad_string_token());
    }
    // Used before `members_` grows again: the value is placed next.
    pending_value_ = &members_.back().second;
    skip_white_space();
    if (pos_ < size_ && data_[pos_] == ':') {
      ++pos_;
      return true;
    }
    const Token token = scan_token();
    return fail(token.kind == Token::Kind::End ? kEofWhileParsingObject : kExpectedColon,
                token.offset);
  }

  // --- Numbers and literals ----------------------------------------------------

  // 0 when `word` is at the reader's position (which then moves past it), else
  // the offset of the first byte that differs.
  std::size_t scan_literal(std::string_view word) {
    for (std::size_t index = 1; index < word.size(); ++index) {
      if (pos_ + index == size_) return size_ + 1;
      if (data_[pos_ + index] != word[index]) return pos_ + index + 1;
    }
    pos_ += word.size();
    return 0;
  }

  enum class NumberKind { Unsigned, Negative, Fraction };

  // The end of the number at `start`, or 0 with `failed_at` set when the text
  // breaks the number grammar there.
  std::size_t scan_number(std::size_t start, NumberKind& kind, std::size_t& failed_at) const {
    std::size_t index = start;
    kind = NumberKind::Unsigned;
    auto digit_at = [&](std::size_t at) { return at < size_ && is_digit(data_[at]); };
    // Where a digit must stand: 0 on success, else the failure offset.
    auto require_digit = [&](std::size_t at) -> std::size_t {
      if (at == size_) return size_ + 1;
      return is_digit(data_[at]) ? 0 : at + 1;
    };
    if (data_[index] == '-') {
      kind = NumberKind::Negative;
      ++index;
      if ((failed_at = require_digit(index)) != 0) return 0;
    }
    if (data_[index] == '0') {
      ++index;  // a leading zero stands alone
    } else {
      while (digit_at(index))
        ++index;
    }
    if (index < size_ && data_[index] == '.') {
      kind = NumberKind::Fraction;
      ++index;
      if ((failed_at = require_digit(index)) != 0) return 0;
      while (digit_at(index))
        ++index;
    }
    if (index < size_ && (data_[index] == 'e' || data_[index] == 'E')) {
      kind = NumberKind::Fraction;
      ++index;
      if (index < size_ && (data_[index] == '+' || data_[index] == '-')) ++index;
      if ((failed_at = require_digit(index)) != 0) return 0;
      while (digit_at(index))
        ++index;
    }
    return index;
  }

  bool read_number() {
    const std::size_t start = pos_;
    NumberKind kind;
    std::size_t failed_at = 0;
    const std::size_t end = scan_number(start, kind, failed_at);
    if (end == 0) return fail_value(bad_token(Fault::Number, failed_at));
    pos_ = end;
    const char* first = data_ + start;
    const char* last = data_ + end;
    if (kind == NumberKind::Unsigned) {
      std::uint64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc()) {
        place(value);
        return true;
      }
    } else if (kind == NumberKind::Negative) {
      std::int64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc()) {
        // "-0" reads as the double -0.0 so that writing it back keeps the sign.
        if (value == 0) {
          place(-0.0);
        } else {
          place(value);
        }
        return true;
      }
    }
    // Integers beyond 64 bits become doubles too.
    double value = 0;
    if (std::from_chars(first, last, value).ec != std::errc()) {
      // Out of range: strtod tells an underflow (a signed zero or the nearest
      // subnormal) from an overflow (an infinity).
      const std::string copy(first, last);
      value = std::strtod(copy.c_str(), nullptr);
    }
    if (!std::isfinite(value)) return fail(kNumberOutOfRange, end);
    place(value);
    return true;
  }

  // --- Strings -----------------------------------------------------------------

  static bool is_special(unsigned char byte) {
    return byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80;
  }

  // The first index from `index` on that holds '"', '\\', a control byte or a
  // non-ASCII byte; eight bytes a step, as string bodies dominate JSON text.
  std::size_t next_special(std::size_t index) const {
    if constexpr (std::endian::native == std::endian::little) {
      constexpr std::uint64_t kOnes = 0x0101010101010101;
      constexpr std::uint64_t kHighs = 0x8080808080808080;
      while (index + 8 <= size_) {
        std::uint64_t word;
        std::memcpy(&word, data_ + index, sizeof word);
        const std::uint64_t quote = word ^ (kOnes * '"');
        const std::uint64_t backslash = word ^ (kOnes * '\\');
        // A borrow only runs upwards from a matching byte, so the lowest flag
        // is exact even where higher ones are not.
        const std::uint64_t found =
            (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
             (word - kOnes * 0x20) | word) &
            kHighs;
        if (found != 0) return index + static_cast<std::size_t>(std::countr_zero(found) / 8);
        index += 8;
      }
    }
    while (index < size_ && !is_special(byte_at(index)))
      ++index;
    return index;
  }

  // Where an ill-formed UTF-8 sequence at `index` is reported: the count of
  // bytes read up to and including the first one that breaks it. A byte that
  // cannot start a character breaks it itself; otherwise the byte after the
  // maximal subpart does (the end of the input counting as one more byte).
  std::size_t utf8_fault_offset(std::size_t index, const Utf8Char& decoded) const {
    const unsigned char lead = byte_at(index);
    const bool can_start_a_character = lead >= 0xC2 && lead <= 0xF4;
    return index + decoded.length + (can_start_a_character ? 1 : 0);
  }

  bool string_fault(Fault fault, std::size_t offset) {
    fault_ = fault;
    fault_offset_ = offset;
    return false;
  }

  // `string_fault` for the helpers that answer with an index, 0 on failure.
  std::size_t escape_fault(Fault fault, std::size_t offset) {
    string_fault(fault, offset);
    return 0;
  }

  // Appends the string at the reader's position (its opening quote) to `out`
  // and moves past it; false with `fault_` and `fault_offset_` set when the
  // string is malformed.
  bool scan_string(std::string& out) {
    std::size_t index = pos_ + 1;
    std::size_t run = index;  // start of the bytes not yet appended
    for (;;) {
      index = next_special(index);
      if (index == size_) return string_fault(Fault::StringEscape, size_ + 1);
      const unsigned char byte = byte_at(index);
      if (byte >= 0x80) {
        const Utf8Char decoded = decode_utf8_at(std::string_view(data_, size_), index);
        if (!decoded.valid)
          return string_fault(Fault::StringUtf8, utf8_fault_offset(index, decoded));
        index += decoded.length;
        continue;
      }
      out.append(data_ + run, index - run);
      if (byte == '"') {
        pos_ = index + 1;
        return true;
      }
      if (byte < 0x20) return string_fault(Fault::StringControl, index + 1);
      index = read_escape(out, index);
      if (index == 0) return false;
      run = index;
    }
  }

  // The value of four hex digits at `index`, or -1 with the fault recorded.
  int read_hex4(std::size_t index) {
    int value = 0;
    for (std::size_t at = index; at < index + 4; ++at) {
      if (at == size_) {
        string_fault(Fault::StringEscape, size_ + 1);
        return -1;
      }
      const char c = data_[at];
      int digit = 0;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else {
        string_fault(Fault::StringEscape, at + 1);
        return -1;
      }
      value = value * 16 + digit;
    }
    return value;
  }

  static void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
      out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
      const char bytes[] = {static_cast<char>(0xC0 | (code_point >> 6)),
                            static_cast<char>(0x80 | (code_point & 0x3F))};
      out.append(bytes, 2);
    } else if (code_point < 0x10000) {
      const char bytes[] = {static_cast<char>(0xE0 | (code_point >> 12)),
                            static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)),
                            static_cast<char>(0x80 | (code_point & 0x3F))};
      out.append(bytes, 3);
    } else {
      const char bytes[] = {static_cast<char>(0xF0 | (code_point >> 18)),
                            static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)),
                            static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)),
                            static_cast<char>(0x80 | (code_point & 0x3F))};
      out.append(bytes, 4);
    }
  }

  // Appends the escape whose backslash is at `index`; the index after it, or
  // 0 with the fault recorded.
  std::size_t read_escape(std::string& out, std::size_t index) {
    const std::size_t at = index + 1;
    if (at == size_) return escape_fault(Fault::StringEscape, size_ + 1);
    char plain = 0;
    switch (data_[at]) {
      case '"':
      case '\\':
      case '/':
        plain = data_[at];
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        return read_unicode_escape(out, at);
      default:
        return escape_fault(Fault::StringEscape, at + 1);
    }
    out.push_back(plain);
    return at + 1;
  }

  // "\uXXXX", with `u_at` the index of its 'u'; a leading surrogate must be
  // followed by an escaped trailing one.
  std::size_t read_unicode_escape(std::string& out, std::size_t u_at) {
    const int first = read_hex4(u_at + 1);
    if (first < 0) return 0;
    std::size_t next = u_at + 5;
    auto code_point = static_cast<std::uint32_t>(first);
    if (first >= 0xD800 && first <= 0xDBFF) {
      for (const char expected : {'\\', 'u'}) {
        if (next == size_) return escape_fault(Fault::StringSurrogate, size_ + 1);
        if (data_[next] != expected) return escape_fault(Fault::StringSurrogate, next + 1);
        ++next;
      }
      const int second = read_hex4(next);
      if (second < 0) return 0;
      next += 4;
      if (second < 0xDC00 || second > 0xDFFF) {
        return escape_fault(Fault::StringSurrogate, next);
      }
      code_point =
          0x10000 + ((code_point - 0xD800) << 10) + static_cast<std::uint32_t>(second - 0xDC00);
    } else if (first >= 0xDC00 && first <= 0xDFFF) {
      return escape_fault(Fault::StringSurrogate, next);
    }
    append_utf8(out, code_point);
    return next;
  }

  // --- Faults --------------------------------------------------------------------

  Token bad_token(Fault fault, std::size_t offset) const {
    Token token;
    token.kind = Token::Kind::Bad;
    token.fault = fault;
    token.start = pos_;
    token.offset = offset;
    return token;
  }

  Token bad_string_token() const { return bad_token(fault_, fault_offset_); }

  // The token at the reader's position, read only to report it out of place.
  Token scan_token() {
    Token token;
    token.start = pos_;
    if (pos_ == size_) {
      token.offset = size_ + 1;
      return token;
    }
    const char c = data_[pos_];
    switch (c) {
      case '[':
      case ']':
      case '{':
      case '}':
      case ':':
      case ',':
        token.kind = Token::Kind::Structural;
        token.structural = c;
        token.offset = pos_ + 1;
        return token;
      case 't':
      case 'f':
      case 'n': {
        const std::size_t start = pos_;
        const std::size_t failed_at = scan_literal(c == 't' ? "true" : c == 'f' ? "false" : "null");
        if (failed_at != 0) return bad_token(Fault::Literal, failed_at);
        token.kind = Token::Kind::Literal;
        token.offset = pos_;
        pos_ = start;
        return token;
      }
      case '"': {
        std::string ignored;
        const std::size_t start = pos_;
        if (!scan_string(ignored)) return bad_string_token();
        token.kind = Token::Kind::String;
        token.offset = pos_;
        pos_ = start;
        return token;
      }
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        NumberKind kind;
        std::size_t failed_at = 0;
        const std::size_t end = scan_number(pos_, kind, failed_at);
        if (end == 0) return bad_token(Fault::Number, failed_at);
        token.kind = Token::Kind::Number;
        token.offset = end;
        return token;
      }
      default:
        return bad_token(Fault::Stray, pos_ + 1);
    }
  }

  bool fail(std::string_view message, std::size_t offset) {
    error_message_ = message;
    error_offset_ = offset;
    return false;
  }

  // A malformed token where a value belongs.
  bool fail_value(const Token& token) {
    const bool exhausted = token.offset > size_;
    if (is_string_fault(token.fault)) {
      if (exhausted) return fail(kEofWhileParsingString, token.offset);
      switch (token.fault) {
        case Fault::StringControl:
          return fail(kControlCharacter, token.offset);
        case Fault::StringUtf8:
          return fail(kInvalidCodePoint, token.offset);
        case Fault::StringSurrogate:
          return fail(kLoneSurrogate, token.offset);
        default:
          return fail(kInvalidEscape, token.offset);
      }
    }
    if (exhausted) return fail(kEofWhileParsingValue, token.offset);
    switch (token.fault) {
      case Fault::Number:
        return fail(kInvalidNumber, token.offset);
      case Fault::Literal:
        return fail(kExpectedIdent, token.offset);
      case Fault::ByteOrderMark: {
        // The byte that broke the mark is taken for the start of a word.
        const char c = data_[token.offset - 1];
        return fail(c == 't' || c == 'f' || c == 'n' ? kExpectedIdent : kExpectedValue,
                    token.offset);
      }
      default:
        return fail(kExpectedValue, token.offset);
    }
  }

  // Any token where a value belongs but none could be read.
  bool fail_value(const Token& token, bool after_open_bracket) {
    switch (token.kind) {
      case Token::Kind::End:
        return fail(after_open_bracket ? kEofWhileParsingList : kEofWhileParsingValue,
                    token.offset);
      case Token::Kind::Bad:
        return fail_value(token);
      default: {
        const bool in_array = depth_ > 0 && frames_[depth_ - 1].array != nullptr;
        return fail(token.structural == ']' && in_array ? kTrailingComma : kExpectedValue,
                    token.offset);
      }
    }
  }

  bool fail_key(const Token& token, bool just_opened) {
    if (token.kind == Token::Kind::End) {
      return fail(just_opened ? kEofWhileParsingObject : kEofWhileParsingValue, token.offset);
    }
    if (token.structural == '}' && !just_opened) return fail(kTrailingComma, token.offset);
    return fail(kKeyMustBeAString, token.offset);
  }

  // A token out of place after a value; a number straight after digits is a
  // number with a leading zero ("01", "-01").
  bool fail_after(const Token& token, std::string_view at_end, std::string_view otherwise) {
    if (token.kind == Token::Kind::Number && token.start > 0 && is_digit(data_[token.start - 1])) {
      return fail(kInvalidNumber, token.offset);
    }
    return fail(token.kind == Token::Kind::End ? at_end : otherwise, token.offset);
  }

  // A first byte 0xEF: a whole byte-order mark, or where the mark breaks off.
  bool refuse_byte_order_mark() {
    if (std::string_view(data_, size_).starts_with(kByteOrderMark)) return fail(kExpectedValue, 1);
    std::size_t offset = 2;
    if (size_ >= 2 && byte_at(1) == 0xBB) offset = 3;
    return fail_value(bad_token(Fault::ByteOrderMark, offset > size_ ? size_ + 1 : offset));
  }

  Json& root_;
  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::array<Frame, kMaxDepth> frames_;  // the containers still open, outermost first
  int depth_ = 0;
  Json* pending_value_ = nullptr;  // where the value of the last key goes
  std::vector<Member>& members_;
  Fault fault_ = Fault::None;  // why the last string failed to scan
  std::size_t fault_offset_ = 0;
  std::string_view error_message_;
  std::size_t error_offset_ = 0;
};

Result<Json> parse_tree(std::string_view text) {
  Json root;
  try {
    Reader reader(root, text);
    if (!reader.read()) return reader.error();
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

// Appends runs of bytes that need no escaping in one go: most text is plain
// ASCII, and byte-by-byte appends dominated the cost of writing it.
void escape_into(std::string& out, std::string_view text) {
  constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";
  constexpr char kHexDigits[] = "0123456789abcdef";
  std::size_t index = 0;
  while (index < text.size()) {
    std::size_t plain = index;
    while (plain < text.size()) {
      const auto byte = static_cast<unsigned char>(text[plain]);
      if (byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\') break;
      ++plain;
    }
    out.append(text.data() + index, plain - index);
    index = plain;
    if (index == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[index]);
    if (byte >= 0x80) {
      const Utf8Char decoded = decode_utf8_at(text, index);
      if (decoded.valid) {
        out.append(text.substr(index, decoded.length));
      } else {
        out.append(kReplacementBytes);
      }
      index += decoded.length;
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
        out.append("\\u00");
        out.push_back(kHexDigits[byte >> 4]);
        out.push_back(kHexDigits[byte & 0xF]);
    }
    ++index;
  }
}

void write_string(std::string& out, std::string_view text) {
  out.push_back('"');
  escape_into(out, text);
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

void append_escaped(std::string& out, std::string_view text) {
  escape_into(out, text);
}

}  // namespace velmoran::json
