/*
 * Maps each WaitStatus value to its enumerator name for text output; a value outside the six cases
 * gives "?".
 */
#include "velmoran/base/wait_status.h"

namespace velmoran {

std::string_view wait_status_name(WaitStatus status) {
  switch (status) {
    case WaitStatus::Ready:
      return "Ready";
    case WaitStatus::Closed:
      return "Closed";
    case WaitStatus::Cancelled:
      return "Cancelled";
    case WaitStatus::TimedOut:
      return "TimedOut";
    case WaitStatus::Empty:
      return "Empty";
    case WaitStatus::Full:
      return "Full";
  }
  return "?";
}

}  // namespace velmoran
