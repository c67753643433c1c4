/*
 * Converts timestamp fields between JSON strings and Timestamp values through the shared RFC 3339
 * parser and formatter.
 */
#include "store/json_fields.h"

#include "velmoran/base/json_record.h"

namespace velmoran::store {

Result<Timestamp> read_timestamp(const json::Json& value) {
  if (!value.is_string()) return json::invalid_type(value, kTimestampExpected);
  Result<Timestamp> instant = parse_rfc3339(value.get_ref<const std::string&>());
  // The parser's message is passed on unchanged as a JSON error.
  if (!instant) return JsonError{instant.error().message()};
  return instant;
}

std::string write_timestamp(Timestamp instant) {
  return format_rfc3339(instant, UtcDesignator::Z);
}

}  // namespace velmoran::store
