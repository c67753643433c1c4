/*
 * Tests three text-encoding helpers. `encoding_for_label` maps an encoding label to a canonical
 * encoding name, or to nothing when the label is unknown. `decode_from_encoding` turns bytes in a
 * named encoding into UTF-8. `charset_parameter` pulls the charset value out of a media type. Each
 * helper is tested with its own table of inputs and expected results.
 */
#include "core/llm/text_encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmoran::llm {
namespace {

TEST(EncodingForLabelTest, LabelsOfTheEncodingStandard) {
  struct Case {
    const char* label;
    std::optional<std::string_view> encoding;
  };
  // Labels match without regard to case, and ASCII white space around a label is ignored, as in "
  // \tcp1252\r\n". A space inside the label, a trailing ";", a one-letter label or an empty label
  // give no result. The returned names keep their own casing, for example "gb18030" but "GBK".
  const Case cases[] = {
      {"utf-8", "UTF-8"},
      {"UTF8", "UTF-8"},
      {"unicode-1-1-utf-8", "UTF-8"},
      {"ISO-8859-1", "windows-1252"},
      {"latin1", "windows-1252"},
      {"us-ascii", "windows-1252"},
      {"ascii", "windows-1252"},
      {" \tcp1252\r\n", "windows-1252"},
      {"iso_8859-9:1989", "windows-1254"},
      {"tis-620", "windows-874"},
      {"logical", "ISO-8859-8-I"},
      {"iso-8859-16", "ISO-8859-16"},
      {"gb2312", "GBK"},
      {"GB18030", "gb18030"},
      {"big5-hkscs", "Big5"},
      {"ms932", "Shift_JIS"},
      {"windows-949", "EUC-KR"},
      {"iso-2022-kr", "replacement"},
      {"utf-16", "UTF-16LE"},
      {"unicodefffe", "UTF-16BE"},
      {"x-user-defined", "x-user-defined"},
      {"x-mac-ukrainian", "x-mac-cyrillic"},
      {"", std::nullopt},
      {"utf-7", std::nullopt},
      {"latin 1", std::nullopt},
      {"utf-8;", std::nullopt},
      {"l", std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(encoding_for_label(row.label), row.encoding);
  }
}

TEST(DecodeFromEncodingTest, EachKindOfDecoder) {
  struct Case {
    const char* encoding;
    std::string bytes;
    std::string expected;
  };
  // Bytes that are invalid or cut short decode to the replacement character (EF BF BD in UTF-8),
  // as with the lone lead byte for Shift_JIS or the odd trailing byte for UTF-16LE.
  const Case cases[] = {
      {"UTF-8", "ok\xC3\xA9\xFF", "ok\xC3\xA9\xEF\xBF\xBD"},
      {"windows-1252", "\x80\x93\xE9", "\xE2\x82\xAC\xE2\x80\x9C\xC3\xA9"},
      // The five bytes code page 1252 leaves out map to the C1 controls.
      {"windows-1252", "\x81\x9D", "\xC2\x81\xC2\x9D"},
      {"IBM866", "\x80", "\xD0\x90"},
      {"KOI8-R", "\xC1", "\xD0\xB0"},
      {"macintosh", "\x80", "\xC3\x84"},
      {"ISO-8859-8-I", "\xE0", "\xD7\x90"},
      {"ISO-8859-16", "\xA4\xAA\x41\x85",
       "\xE2\x82\xAC\xC8\x98"
       "A\xC2\x85"},
      {"GBK", "\xC4\xE3", "\xE4\xBD\xA0"},
      {"gb18030", "\x81\x30\x81\x30", "\xC2\x80"},
      {"Big5", "\xA4\xA4", "\xE4\xB8\xAD"},
      {"EUC-JP", "\xA4\xA2", "\xE3\x81\x82"},
      {"ISO-2022-JP", "\x1B$B$\"\x1B(B!", "\xE3\x81\x82!"},
      {"Shift_JIS", "\x82\xA0", "\xE3\x81\x82"},
      {"Shift_JIS", "\x82", "\xEF\xBF\xBD"},
      {"EUC-KR", "\xB0\xA1", "\xEA\xB0\x80"},
      {"UTF-16LE", std::string("=\xD8\0\xDE", 4), "\xF0\x9F\x98\x80"},
      {"UTF-16BE", std::string("\xD8=\xDE\0", 4), "\xF0\x9F\x98\x80"},
      {"UTF-16LE",
       std::string("\0\xD8"
                   "a\0",
                   4),
       "\xEF\xBF\xBD"
       "a"},
      {"UTF-16LE", std::string("a\0b", 3), "a\xEF\xBF\xBD"},
      {"replacement", "anything", "\xEF\xBF\xBD"},
      {"replacement", "", ""},
      {"x-user-defined", "a\x80\xFF", "a\xEF\x9E\x80\xEF\x9F\xBF"},
  };
  // Several encodings appear more than once, so the expected bytes are traced as well to tell the
  // rows apart.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.encoding);
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(decode_from_encoding(row.bytes, row.encoding), row.expected);
  }
}

TEST(CharsetParameterTest, MediaTypes) {
  struct Case {
    const char* media_type;
    std::optional<std::string> charset;
  };
  // The parameter name matches without regard to case, and the first charset wins. A quoted value
  // has its backslash escapes removed. An unclosed quote, an empty value, or a media type missing
  // its type or subtype gives no result.
  const Case cases[] = {
      {"text/plain; charset=utf-8", "utf-8"},
      {"text/plain;charset=\"ISO-8859-1\"", "ISO-8859-1"},
      {"text/plain; CHARSET=latin1; format=flowed", "latin1"},
      {"text/plain; format=flowed; charset=koi8-r", "koi8-r"},
      {"text/plain; charset=\"a\\\"b\"", "a\"b"},
      {"text/plain; charset=a; charset=b", "a"},
      {"text/plain;", std::nullopt},
      {"application/json", std::nullopt},
      {"text/plain; charset=\"open", std::nullopt},
      {"text/plain; charset=", std::nullopt},
      {"text; charset=utf-8", std::nullopt},
      {"/plain; charset=utf-8", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.media_type);
    EXPECT_EQ(charset_parameter(row.media_type), row.charset);
  }
}

}  // namespace
}  // namespace velmoran::llm
