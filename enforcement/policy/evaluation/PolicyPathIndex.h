#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "enforcement/policy/config/PolicySnapshot.h"

namespace qel {

class QELFileInfo;

// Which policies of an evaluation-ordered list can apply to a file, found by the file's folder
// and name instead of asking every policy. A policy is looked up by its path when the first
// filter the walk would ask is a plain folder or file-name test (its first mandatory filter,
// or, without mandatory filters, every one of its positive filters): when that test fails, the
// walk asks nothing else of the policy, so leaving the policy out changes neither the answer
// nor anything a filter does on the way. Every other policy is always a candidate.
//
// Built once per policy list; read from many threads at once.
class PolicyPathIndex {
 public:
  explicit PolicyPathIndex(const PolicyList& sortedPolicies);

  // Positions in the list, ascending, of the policies of the stage that may apply to a
  // process whose executable (or its parent's, for a parent pass) is `file`.
  std::vector<std::size_t> candidates(bool stage2, const QELFileInfo& file) const;
  // Every position of the stage, ascending: the walk when the index is not used.
  const std::vector<std::size_t>& allOfStage(bool stage2) const { return stage(stage2).all; }

 private:
  using Positions = std::vector<std::size_t>;
  using Table = std::unordered_map<std::string, Positions>;
  struct Stage {
    Positions all;
    Positions unindexed;
    Table folders;         // the folder itself
    Table folderPrefixes;  // the folder or any below it
    Table names;           // the file name itself
    Table nameEndings;     // a file name ending so, from a "."
  };

  const Stage& stage(bool stage2) const { return stages_[stage2 ? 1 : 0]; }

  std::array<Stage, 2> stages_;
};

}  // namespace qel
