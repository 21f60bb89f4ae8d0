/*
 * Clamps a delay in seconds so that the cast to clock ticks cannot overflow.
 */
#include "base/config/util/DelayedTask.h"

namespace zv {

std::chrono::steady_clock::duration delayDuration(double seconds) {
  constexpr double kLongest = 100.0 * 365 * 24 * 3600;
  // Written as a negation so that NaN also gives zero.
  if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
  if (!std::isfinite(seconds) || seconds > kLongest) seconds = kLongest;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

}  // namespace zv
