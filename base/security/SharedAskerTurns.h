#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "platform/io/UniqueFd.h"

namespace zv {

// One asker's turn to have a name and password checked, shared by every program of the agent
// that checks them for callers (the core daemon and zvauthhost): a lock on the asker's record,
// a file named by its uid in a folder only the checking programs' user (root) can change. The
// turn is held while its descriptor is open, from the check until its answer, a refusal's delay
// included, so that one asker gets one refused guess per delay from all those programs
// together. A program that ends gives its turns back with it.
class SharedAskerTurns {
 public:
  struct Attempt {
    enum class Outcome { taken, busy, failed };
    Outcome outcome = Outcome::failed;
    platform::UniqueFd turn;  // held while open, once taken
    std::string failure;      // why, when the record could not be used
  };

  // The folder is made (0700) where missing; its parent must be there or be makeable.
  explicit SharedAskerTurns(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Takes the asker's turn without waiting: busy while another holds it.
  Attempt tryTake(uid_t asker) const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace zv
