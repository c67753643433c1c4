// Filling the placeholders of the engine's fixed texts.
//
// Fixed texts (error messages, tool results, refusals, notes) are kept whole as
// constants with "{}" where a value goes, so each reads in code exactly as the
// model or the user sees it and tests can compare against the same literal.
//
// Threading: pure function; callable from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace velmoran {

// `pattern` with each "{}" replaced by the next of `values`, in order. A "{}"
// beyond the last value stays as it is; values beyond the last "{}" are
// ignored. Values are inserted verbatim (a "{}" inside a value is not filled).
std::string fill_placeholders(std::string_view pattern,
                              std::initializer_list<std::string_view> values);

}  // namespace velmoran
