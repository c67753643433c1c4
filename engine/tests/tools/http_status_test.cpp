/*
 * Checks http_status_text, which pairs a status number with its standard reason phrase. A number
 * without one, such as 306, 599 or 0, gets "<unknown status code>" instead.
 */
#include "velmoran/tools/http_status.h"

#include <gtest/gtest.h>

namespace velmoran::tools {
namespace {

TEST(HttpStatusTest, StatusesShowTheirStandardReasonOrTheUnknownMarker) {
  struct Case {
    std::uint16_t status;
    const char* text;
  };
  const Case cases[] = {
      {200, "200 OK"},
      {203, "203 Non Authoritative Information"},
      {301, "301 Moved Permanently"},
      {302, "302 Found"},
      {304, "304 Not Modified"},
      {307, "307 Temporary Redirect"},
      {308, "308 Permanent Redirect"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {500, "500 Internal Server Error"},
      {306, "306 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.status);
    EXPECT_EQ(http_status_text(row.status), row.text);
  }
  // http_reason_phrase gives no value for a number without a phrase; the unknown marker comes only
  // from http_status_text.
  EXPECT_EQ(http_reason_phrase(599), std::nullopt);
}

}  // namespace
}  // namespace velmoran::tools
