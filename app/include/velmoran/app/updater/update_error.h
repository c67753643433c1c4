// The one error type of the updater: a text for the person who asked for the
// update. The front end shows it as it is (the update dialog's error line),
// so every text says what went wrong in words, never a code.
#pragma once

#include <string>

#include "velmoran/base/result.h"

namespace velmoran::app::updater {

struct UpdateError {
  std::string message;
  friend bool operator==(const UpdateError&, const UpdateError&) = default;
};

template <class T>
using UpdateResult = Result<T, UpdateError>;

}  // namespace velmoran::app::updater
