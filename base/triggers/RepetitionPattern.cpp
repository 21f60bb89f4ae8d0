/*
 * Filters out a repetition interval that is absent or zero.
 */
#include "base/triggers/RepetitionPattern.h"

namespace zv {

std::optional<TimeDuration> RepetitionPattern::effectiveInterval() const {
  if (!interval || interval->isZero()) return std::nullopt;
  return interval;
}

}  // namespace zv
