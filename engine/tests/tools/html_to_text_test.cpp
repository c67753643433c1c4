/*
 * Table tests of html_to_text. Each row gives markup and the exact text expected, covering dropped
 * script and style bodies, tag names that do or do not break lines, the few entities that are
 * decoded, and the folding and trimming of blanks and lines. A second test checks that a long run
 * of elements converts the same way as one element.
 */
#include "velmoran/tools/html_to_text.h"

#include <gtest/gtest.h>

#include <string>

namespace velmoran::tools {
namespace {

struct Case {
  const char* name;
  std::string html;
  std::string text;
};

TEST(HtmlToTextTest, MarkupBecomesLinesOfText) {
  // Several rows pin unusual results as expected behaviour. "<scripts>" counts as a script,
  // "<br/>" gives no break while "<br />" does, a comment ends at its first '>', and "&amp;lt;"
  // decodes twice while "&amp;nbsp;" does not.
  const Case cases[] = {
      {"paragraph and break", "<p>Hello<br>World</p>", "Hello\nWorld"},
      {"inline tags join without blanks", "a<span>b</span>c", "abc"},
      {"script with a tag in a string", "x<script>var s = \"<p>\";</script>y", "xy"},
      {"style in capitals", "a<STYLE>p { color: red }</Style>b", "ab"},
      {"scripts prefix matches too", "a<scripts>gone</script>b", "ab"},
      {"unclosed script drops the rest", "keep<script>lost", "keep"},
      {"closing tag with a blank is not one", "a<script>x</script >y</script>b", "ab"},
      {"entities", "&lt;b&gt; &amp; &quot;q&quot; &apos;a&#39;", "<b> & \"q\" 'a'"},
      {"ampersand before lt decodes twice", "&amp;lt;", "<"},
      {"ampersand before nbsp stays", "&amp;nbsp;", "&nbsp;"},
      {"other entities stay", "&rsquo;&#8217;&euro;", "&rsquo;&#8217;&euro;"},
      {"nbsp is a blank that trims", "&nbsp;x&nbsp;", "x"},
      {"br with slash after the name", "a<br/>b", "ab"},
      {"br with a blank before the slash", "a<br />b", "a\nb"},
      {"no break for other block tags",
       "<td>a</td><td>b</td><hr><pre>c</pre><section>d</section><ol>e</ol><table>f</table>",
       "abcdef"},
      {"list items", "<ul><li>a</li><li>b</li></ul>", "a\n\nb"},
      {"table rows and headings",
       "<table><tr><td>1</td></tr><tr><td>2</td></tr></table>"
       "<h1>T</h1><H6>U</H6>",
       "1\n\n2\n\nT\n\nU"},
      {"a blank after the bracket is no name", "a< p>b", "ab"},
      {"tag names end at white space", "a<div\nclass=x>b", "a\nb"},
      {"unicode white space ends a name", "a<p\xC2\xA0x>b", "a\nb"},
      {"title text stays", "<title>Page</title><p>Body", "Page\nBody"},
      {"comment ends at its first bracket", "a<!-- <p> -->b", "a -->b"},
      {"unterminated tag swallows the rest", "text <a href", "text"},
      {"blank runs fold to one", "<p>a</p><p></p><p></p>\n\n<p>b</p>", "a\n\nb"},
      {"leading blank lines vanish", "\n\n  \n<div>x</div>", "x"},
      {"lines are trimmed", "  a  \r\n\t b \t\n", "a\nb"},
      {"carriage return before a line feed", "a\r\nb", "a\nb"},
      {"empty", "", ""},
      {"non-ASCII text", "<p>caf\xC3\xA9 \xE2\x80\x94 ok</p>", "caf\xC3\xA9 \xE2\x80\x94 ok"},
  };
  // Compared as whole strings, so every line feed and every trimmed blank counts.
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(html_to_text(row.html), row.text);
  }
}

// 20000 pairs of a paragraph and a script. Paragraphs are separated by a blank line and script
// bodies leave nothing, so the expected text joins "line" with "\n\n" and has no leading or
// trailing blank.
TEST(HtmlToTextTest, ManyElementsConvertLikeOne) {
  std::string html;
  for (int index = 0; index < 20000; ++index)
    html += "<p>line</p><script>x</script>";
  std::string expected;
  for (int index = 0; index < 20000; ++index)
    expected += index == 0 ? "line" : "\n\nline";
  EXPECT_EQ(html_to_text(html), expected);
}

}  // namespace
}  // namespace velmoran::tools
