// The tools' fixed texts fill their placeholders with the engine-wide helper.
#pragma once

#include "velmoran/base/fixed_text.h"

namespace velmoran::tools {

using velmoran::fill_placeholders;

}  // namespace velmoran::tools
