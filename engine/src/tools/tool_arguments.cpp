/*
 * Turns a failure to read tool arguments into a parse error, quoting the JSON error's own message
 * when there is one and the error's full text otherwise.
 */
#include "velmoran/tools/tool_arguments.h"

#include "velmoran/tools/fixed_text.h"

namespace velmoran::tools {

EngineError arguments_error(const EngineError& reader_error) {
  const JsonError* json_error = reader_error.json();
  const std::string message =
      json_error != nullptr ? json_error->message : reader_error.to_string();
  return EngineError::parse(fill_placeholders(kArgumentsParseFailedText, {message}));
}

}  // namespace velmoran::tools
