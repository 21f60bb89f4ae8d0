#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace qel {

// Stand-ins for the enforcement service's action appliers, one per action type it applies,
// that change the result as the real ones do (a deny or a quarantine answers 21, a denial
// message too, an approval holds the answer) but act on nothing: each application is only
// recorded, as "<action id> (<type>): <what the real applier would do>".
class StandInActionAppliers {
 public:
  // Registers the stand-ins in the service container for every applied action type.
  static void registerAll();
  static std::vector<std::string> applied();

 private:
  friend class StandInApplier;
  static void record(std::string line);
};

}  // namespace qel
