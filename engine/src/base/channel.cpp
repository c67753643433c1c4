#include "velmoran/base/channel.h"

#include <algorithm>

namespace velmoran::detail {

namespace {

// Tells the processor this is a busy-wait loop: it saves power and yields the
// core's resources to a sibling hardware thread.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void spin_while_unchanged(const std::atomic<std::uint64_t>& events, std::uint64_t seen,
                          SteadyTime deadline, const std::stop_token& token) {
  const SteadyTime until = std::min(deadline, std::chrono::steady_clock::now() + kReceiveSpin);
  // Reading the clock costs far more than one look at the counter.
  constexpr int kLooksPerClockRead = 64;
  for (;;) {
    for (int look = 0; look < kLooksPerClockRead; ++look) {
      if (events.load(std::memory_order_acquire) != seen) return;
      cpu_relax();
    }
    if (token.stop_requested() || std::chrono::steady_clock::now() >= until) return;
  }
}

}  // namespace velmoran::detail
