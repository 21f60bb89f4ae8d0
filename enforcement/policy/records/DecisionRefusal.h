#pragma once

#include <stdexcept>

namespace qel {

// Thrown from inside an evaluation when what a launch brings with it (its file, its name) would
// take the decision past what one decision may spend: a digest of more bytes than a decision
// reads, a read still running when its time is up, a pattern that ran out of time on a name.
// The evaluator answers such a launch deny, with the reason as its line: a deny must never turn
// into an allow because the file or the name made the decision slow or left a filter without an
// answer, and only the launch's own process (its user) bears the refusal.
class DecisionRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace qel
