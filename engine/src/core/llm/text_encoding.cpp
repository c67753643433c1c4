/*
 * Maps charset labels to encoding names, decodes bytes in those encodings to UTF-8, reads the
 * charset parameter of a media type, and lower-cases Unicode text. encoding_for_label scans the
 * blank-separated label lists of kEncodings and returns the entry's name. decode_from_encoding
 * expects such a name. It sends UTF-16, ISO-8859-16, x-user-defined and replacement to
 * hand-written decoders, and other names to the ICU converter listed in kIcuConverters. Anything
 * else, including UTF-8, goes to decode_lossy. Both the UTF-16 and the ICU paths emit code units
 * through append_utf16. charset_parameter is a small hand-written tokenizer, and to_lower_unicode
 * wraps ICU's case map with an ASCII fallback.
 */
#include "core/llm/text_encoding.h"

#include <unicode/ucasemap.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "velmoran/base/utf8.h"

namespace velmoran::llm {
namespace {

// One encoding with every label that names it. Labels are compared ignoring ASCII case, and the
// name is both what encoding_for_label returns and what decode_from_encoding matches exactly.
struct EncodingEntry {
  std::string_view name;
  std::string_view labels;  // separated by single blanks
};

// The encodings of the WHATWG Encoding Standard with all their labels.
constexpr EncodingEntry kEncodings[] = {
    {"UTF-8", "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {"IBM866", "866 cp866 csibm866 ibm866"},
    {"ISO-8859-2",
     "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    {"ISO-8859-3",
     "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    {"ISO-8859-4",
     "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    {"ISO-8859-5",
     "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 "
     "iso_8859-5:1988"},
    {"ISO-8859-6",
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e "
     "iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {"ISO-8859-7",
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 "
     "iso_8859-7 iso_8859-7:1987 sun_eu_greek"},
    {"ISO-8859-8",
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 "
     "iso_8859-8 iso_8859-8:1988 visual"},
    {"ISO-8859-8-I", "csiso88598i iso-8859-8-i logical"},
    {"ISO-8859-10", "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {"ISO-8859-13", "iso-8859-13 iso8859-13 iso885913"},
    {"ISO-8859-14", "iso-8859-14 iso8859-14 iso885914"},
    {"ISO-8859-15", "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {"ISO-8859-16", "iso-8859-16"},
    {"KOI8-R", "cskoi8r koi koi8 koi8-r koi8_r"},
    {"KOI8-U", "koi8-ru koi8-u"},
    {"macintosh", "csmacintosh mac macintosh x-mac-roman"},
    {"windows-874", "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {"windows-1250", "cp1250 windows-1250 x-cp1250"},
    {"windows-1251", "cp1251 windows-1251 x-cp1251"},
    {"windows-1252",
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 "
     "iso88591 iso_8859-1 iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    {"windows-1253", "cp1253 windows-1253 x-cp1253"},
    {"windows-1254",
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 "
     "latin5 windows-1254 x-cp1254"},
    {"windows-1255", "cp1255 windows-1255 x-cp1255"},
    {"windows-1256", "cp1256 windows-1256 x-cp1256"},
    {"windows-1257", "cp1257 windows-1257 x-cp1257"},
    {"windows-1258", "cp1258 windows-1258 x-cp1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic x-mac-ukrainian"},
    {"GBK", "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk"},
    {"gb18030", "gb18030"},
    {"Big5", "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {"EUC-JP", "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {"ISO-2022-JP", "csiso2022jp iso-2022-jp"},
    {"Shift_JIS", "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    {"EUC-KR",
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 "
     "ksc_5601 windows-949"},
    {"replacement", "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement"},
    {"UTF-16BE", "unicodefffe utf-16be"},
    {"UTF-16LE", "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    {"x-user-defined", "x-user-defined"},
};

// The ICU converter whose mapping matches the standard's decoder, for the
// encodings decoded through ICU.
struct IcuName {
  // Must equal a name in kEncodings byte for byte, because decode_from_encoding finds the entry
  // with ==.
  std::string_view encoding;
  const char* converter;
};
// A name with no entry here and no hand-written decoder falls through to decode_lossy. A converter
// that ICU fails to open or run falls back the same way.
constexpr IcuName kIcuConverters[] = {
    {"IBM866", "ibm-866"},
    {"ISO-8859-2", "ISO-8859-2"},
    {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},
    {"ISO-8859-5", "ISO-8859-5"},
    {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},
    {"ISO-8859-8", "ISO-8859-8"},
    // The same characters; "-I" only says the text is in logical order.
    {"ISO-8859-8-I", "ISO-8859-8"},
    {"ISO-8859-10", "ISO-8859-10"},
    {"ISO-8859-13", "ISO-8859-13"},
    {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-15", "ISO-8859-15"},
    {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-U"},
    {"macintosh", "macintosh"},
    {"windows-874", "windows-874"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    // The standard decodes GBK with the gb18030 decoder.
    {"GBK", "gb18030"},
    {"gb18030", "gb18030"},
    // The standard's Big5 is Big5 with the HKSCS extensions.
    {"Big5", "Big5-HKSCS"},
    {"EUC-JP", "EUC-JP"},
    {"ISO-2022-JP", "ISO_2022,locale=ja,version=0"},
    // The standard's Shift_JIS and EUC-KR are Microsoft's code pages 932 and 949.
    {"Shift_JIS", "windows-31j"},
    {"EUC-KR", "windows-949"},
};

// The upper half (0xA0..0xFF) of ISO-8859-16, which ICU's data lacks.
constexpr std::array<char16_t, 96> kIso885916High = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

// Tab, line feed, form feed, carriage return and space only; vertical tab (0x0B) is not trimmed.
bool is_ascii_white_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Appends UTF-16 code units as UTF-8, each unpaired surrogate as U+FFFD.
void append_utf16(std::string& out, const char16_t* units, std::size_t count) {
  for (std::size_t index = 0; index < count; ++index) {
    char32_t unit = units[index];
    // A high surrogate combines only with a low surrogate right after it. For example, D83D DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate in the last position, or
    // one followed by anything else, takes the else branch.
    if (unit >= 0xD800 && unit <= 0xDBFF && index + 1 < count && units[index + 1] >= 0xDC00 &&
        units[index + 1] <= 0xDFFF) {
      char32_t low = units[++index];
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    } else {
      append_utf8(out, unit);  // a lone surrogate appends U+FFFD
    }
  }
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::vector<char16_t> units;
  units.reserve(bytes.size() / 2);
  // Pairs bytes into code units in the requested order. Bytes 0x41 0x00 give 0x0041 little-endian
  // but 0x4100 big-endian. The condition stops before an odd last byte.
  for (std::size_t index = 0; index + 1 < bytes.size(); index += 2) {
    auto first = static_cast<unsigned char>(bytes[index]);
    auto second = static_cast<unsigned char>(bytes[index + 1]);
    units.push_back(
        static_cast<char16_t>(big_endian ? (first << 8) | second : (second << 8) | first));
  }
  std::string out;
  // Only an estimate: two input bytes for a character above U+07FF become three UTF-8 bytes, so
  // the string may still grow.
  out.reserve(bytes.size());
  append_utf16(out, units.data(), units.size());
  // A lone last byte cannot finish a code unit.
  if (bytes.size() % 2 != 0) append_utf8(out, kReplacementCharacter);
  return out;
}

std::string decode_iso_8859_16(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    // Bytes below 0xA0 keep their value as the code point. The rest index the 96-entry table,
    // whose indices run from 0 to 95 for bytes 0xA0 to 0xFF, so the index stays in range. For
    // example, 0xA4 reads entry 4, 0x20AC.
    append_utf8(out, byte < 0xA0 ? byte : kIso885916High[byte - 0xA0]);
  }
  return out;
}

std::string decode_user_defined(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    // ASCII stays as it is. Bytes 0x80 to 0xFF map one to one onto U+F780 to U+F7FF in the Private
    // Use Area; for example, 0x80 becomes U+F780 and 0xFF becomes U+F7FF.
    append_utf8(out, byte < 0x80 ? byte : 0xF780 + byte - 0x80);
  }
  return out;
}

// Writes U+FFFD for every malformed or unmapped sequence (ICU's own
// substitute would be U+001A for some single-byte code pages).
void substitute_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                            UConverterCallbackReason reason, UErrorCode* error) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close and clone need nothing
  // Clearing the error before writing tells ICU the sequence has been handled, so conversion goes
  // on instead of failing. The array is static so it outlives the call.
  static const UChar kReplacement[] = {0xFFFD};
  *error = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, kReplacement, 1, 0, error);
}

// Lets the unique_ptr close the converter on every return path of decode_with_icu.
struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// Returns nothing when the converter cannot be opened, the callback cannot be installed, or
// conversion reports an error. decode_from_encoding then falls back to decode_lossy.
std::optional<std::string> decode_with_icu(std::string_view bytes, const char* converter_name) {
  UErrorCode error = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(converter_name, &error));
  // U_FAILURE ignores warnings such as an ambiguous alias, so only a real error or a null
  // converter gives up here.
  if (U_FAILURE(error) || !converter) return std::nullopt;
  ucnv_setToUCallBack(converter.get(), substitute_replacement, nullptr, nullptr, nullptr, &error);
  if (U_FAILURE(error)) return std::nullopt;
  // Every byte yields at most two code units (a surrogate pair or a
  // substitute), plus room for a flushed partial sequence.
  std::vector<UChar> units(bytes.size() * 2 + 8);
  UChar* target = units.data();
  const char* source = bytes.data();
  // With flush set, ICU treats the input as complete, so an unfinished trailing sequence reaches
  // the callback and becomes U+FFFD.
  ucnv_toUnicode(converter.get(), &target, units.data() + units.size(), &source,
                 bytes.data() + bytes.size(), nullptr, /*flush=*/true, &error);
  if (U_FAILURE(error)) return std::nullopt;
  std::string out;
  out.reserve(bytes.size());
  // ucnv_toUnicode advanced target past the last unit written, so the difference is the number of
  // units produced.
  append_utf16(out, units.data(), static_cast<std::size_t>(target - units.data()));
  return out;
}

// The token characters of HTTP: letters, digits and the listed punctuation. Blanks, separators
// such as ';', '=' and '/', and quotes all end a token.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Splits off the longest leading run of token characters and advances text past it. The result is
// empty when text starts with anything else.
std::string_view take_token(std::string_view& text) {
  std::size_t length = 0;
  while (length < text.size() && is_token_char(text[length]))
    ++length;
  std::string_view token = text.substr(0, length);
  text.remove_prefix(length);
  return token;
}

// Only space and tab, HTTP's optional white space; a line break is not skipped and later fails the
// parse.
void skip_blanks(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
}

}  // namespace

// Trims the label, then scans every label of every entry in order. For example, " Latin1 " becomes
// "latin1", which matches a windows-1252 label, so the result is "windows-1252". An empty or
// all-white-space label gives nothing.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_white_space(label.front()))
    label.remove_prefix(1);
  while (!label.empty() && is_ascii_white_space(label.back()))
    label.remove_suffix(1);
  if (label.empty()) return std::nullopt;
  for (const auto& entry : kEncodings) {
    std::string_view labels = entry.labels;
    while (!labels.empty()) {
      std::size_t blank = labels.find(' ');
      std::string_view candidate = labels.substr(0, blank);
      // The returned view points into the constexpr table, so it stays valid for the whole
      // program.
      if (equals_ignore_ascii_case(candidate, label)) return entry.name;
      // npos means this was the last label, so everything is removed and the loop ends.
      labels.remove_prefix(blank == std::string_view::npos ? labels.size() : blank + 1);
    }
  }
  return std::nullopt;
}

// Names are compared exactly and case-sensitively, so a raw label such as "utf-16le" matches no
// branch and reaches decode_lossy.
std::string decode_from_encoding(std::string_view bytes, std::string_view encoding) {
  if (encoding == "UTF-16LE") return decode_utf16(bytes, /*big_endian=*/false);
  if (encoding == "UTF-16BE") return decode_utf16(bytes, /*big_endian=*/true);
  if (encoding == "ISO-8859-16") return decode_iso_8859_16(bytes);
  if (encoding == "x-user-defined") return decode_user_defined(bytes);
  // The standard maps these encodings, which can smuggle markup past filters,
  // to a single U+FFFD for the whole input.
  if (encoding == "replacement") return bytes.empty() ? "" : "\xEF\xBF\xBD";
  for (const auto& icu : kIcuConverters) {
    if (icu.encoding != encoding) continue;
    // The break makes an ICU failure fall back to decode_lossy instead of scanning further.
    if (auto decoded = decode_with_icu(bytes, icu.converter)) return *std::move(decoded);
    break;
  }
  // Reached for "UTF-8", for a name found nowhere above, and when ICU fails.
  return decode_lossy(bytes);
}

// Parses type "/" subtype, then ";"-separated name=value parameters. For example, `text/plain;
// charset="utf-8"` yields "utf-8". Any malformed part makes the whole result nothing, even when a
// charset was already read.
std::optional<std::string> charset_parameter(std::string_view media_type) {
  std::string_view rest = media_type;
  skip_blanks(rest);
  // Type and subtype must both be non-empty tokens, with the "/" directly after the type.
  if (take_token(rest).empty() || !rest.starts_with('/')) return std::nullopt;
  rest.remove_prefix(1);
  if (take_token(rest).empty()) return std::nullopt;
  std::optional<std::string> charset;
  for (;;) {
    skip_blanks(rest);
    if (rest.empty()) return charset;
    // Text after a value that is not ";", as in "text/plain x", makes the whole result nothing.
    if (!rest.starts_with(';')) return std::nullopt;
    rest.remove_prefix(1);
    skip_blanks(rest);
    if (rest.empty()) return charset;  // a trailing ";" is tolerated
    std::string_view name = take_token(rest);
    if (name.empty() || !rest.starts_with('=')) return std::nullopt;
    rest.remove_prefix(1);
    std::string value;
    if (rest.starts_with('"')) {
      rest.remove_prefix(1);
      bool closed = false;
      while (!rest.empty()) {
        char c = rest.front();
        rest.remove_prefix(1);
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash takes the next character literally. A backslash at the very end is kept, but
        // the loop then ends unclosed and the result is nothing.
        if (c == '\\' && !rest.empty()) {
          c = rest.front();
          rest.remove_prefix(1);
        }
        value += c;
      }
      if (!closed) return std::nullopt;
    } else {
      value = std::string(take_token(rest));
      // An empty unquoted value such as "charset=" is rejected, while a quoted empty string is
      // accepted as "".
      if (value.empty()) return std::nullopt;
    }
    // The first charset wins; later ones are still parsed for validity but ignored. The value is
    // returned as written, with letter case left to encoding_for_label.
    if (!charset && equals_ignore_ascii_case(name, "charset")) charset = std::move(value);
  }
}

namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

}  // namespace

// The empty locale string selects ICU's root locale.
std::string to_lower_unicode(std::string_view text) {
  UErrorCode error = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &error));
  if (U_FAILURE(error)) return to_lower_ascii(text);
  // Lower-casing grows UTF-8 text by at most half (two-byte "Ⱥ" becomes
  // three-byte "ⱥ"); preflighting settles any other case.
  std::string lower(text.size() + text.size() / 2 + 16, '\0');
  int32_t length = ucasemap_utf8ToLower(map.get(), lower.data(), static_cast<int32_t>(lower.size()),
                                        text.data(), static_cast<int32_t>(text.size()), &error);
  // On overflow ICU still returns the exact length needed, so the second call gets a buffer of
  // that size. For example, "ȺȺ" (4 bytes) gets 22 bytes first, of which the lowered text needs 6.
  if (error == U_BUFFER_OVERFLOW_ERROR) {
    error = U_ZERO_ERROR;
    lower.assign(static_cast<std::size_t>(length), '\0');
    length = ucasemap_utf8ToLower(map.get(), lower.data(), static_cast<int32_t>(lower.size()),
                                  text.data(), static_cast<int32_t>(text.size()), &error);
  }
  if (U_FAILURE(error)) return to_lower_ascii(text);
  // Drops the unused tail of the buffer.
  lower.resize(static_cast<std::size_t>(length));
  return lower;
}

}  // namespace velmoran::llm
