// `AppError` as the typed description and the writers see it: a tagged
// enumeration (tag "kind", values in snake_case, fields in camelCase) whose
// wire form is `app_error_to_json`'s.
//
// Threading: pure; any thread.
#pragma once

#include "velmoran/app/dto/type_description.h"
#include "velmoran/app/error/app_error.h"

namespace velmoran::app::wire {

template <>
struct Writer<AppError> {
  static json::Json write(const AppError& error) { return app_error_to_json(error); }
};

template <>
struct DescribeByHand<AppError> {
  static TypeRef ref(TypeCollection& types);
};

}  // namespace velmoran::app::wire
