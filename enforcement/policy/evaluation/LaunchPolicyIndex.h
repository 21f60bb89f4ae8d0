#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "enforcement/policy/config/PolicySnapshot.h"
#include "enforcement/policy/contracts/LaunchKeys.h"
#include "enforcement/policy/evaluation/LaunchPolicyMemo.h"
#include "platform/io/TextHash.h"

namespace qel {

class QELFileInfo;
class QELProcInfo;

// Which policies of an evaluation-ordered list can apply to a launch, found by keys of the
// launch instead of asking every policy. A policy is looked up when the first filter the walk
// would ask (its first mandatory filter, or, without mandatory filters, every one of its
// positive filters) can only apply under keys known beforehand: a plain folder or file-name
// test, or a filter stating its LaunchKeys (hashes, accounts, file types, command lines, …).
// When that test fails, the walk asks nothing else of the policy, so leaving the policy out
// changes neither the answer nor anything a filter does on the way. Every other policy is
// always a candidate.
//
// Policies whose first test is a pattern over the file's name or folder, or a time of day, are
// looked up by the positions that passed it at an earlier launch with the same name, folder or
// local minute (LaunchPolicyMemo).
//
// Folder and name keys are known from the file alone. Other facts are read only when the walk
// reaches the first policy that would have read them (see Walk), so no hash, owner or account
// is looked up that the walk over every policy would not have looked up.
//
// Built once per policy list; read from many threads at once.
class LaunchPolicyIndex {
 public:
  using Positions = std::vector<std::size_t>;

  explicit LaunchPolicyIndex(const PolicyList& sortedPolicies);

  // One pass over the policies of a stage, in evaluation order.
  class Walk {
   public:
    // The next position to consider, or nothing after the last.
    std::optional<std::size_t> next();
    // Whether the position last handed out may apply. A position waiting for a fact of the
    // launch reads it here, from the process its filters test, the first time the pass asks;
    // a position passed over without asking does not read it.
    bool admits(QELProcInfo& subject);

   private:
    friend class LaunchPolicyIndex;
    struct FactTable;
    struct Pending {
      const FactTable* table;
      std::size_t next = 0;  // into the table's members
      bool read = false;
    };

    Positions settled_;  // ascending
    std::size_t nextSettled_ = 0;
    std::vector<Pending> pending_;
    std::size_t current_ = 0;
    std::optional<std::size_t> currentPending_;
  };

  // The pass for a process whose executable (or its parent's, for a parent pass) is `file`;
  // `allProcessesOnly`: of the policies that apply to all processes alone (those the pass skips
  // for a process that is not interactive are left out at once, not one at a time).
  Walk walk(bool stage2, const QELFileInfo& file, bool allProcessesOnly = false) const;
  // Whether the stage holds policies for interactive processes only.
  bool hasInteractiveOnly(bool stage2) const {
    return stages_[stageAt(stage2, false)].all.size() != stages_[stageAt(stage2, true)].all.size();
  }
  // Every position of the stage: the walk when the index is not used.
  Walk walkAll(bool stage2) const;
  const Positions& allOfStage(bool stage2) const { return stage(stage2).all; }

  // Every candidate of a pass, reading every fact at once (for inspection).
  Positions candidates(bool stage2, QELProcInfo& subject) const;

 private:
  // Looked up by views of the launch's folder and name, without a string made for each key.
  using Table = std::unordered_map<std::string, Positions, platform::TextHash, std::equal_to<>>;
  struct Stage {
    Positions all;
    Positions unindexed;
    Table folders;         // the folder itself
    Table folderPrefixes;  // the folder or any below it
    Table names;           // the file name itself
    Table nameEndings;     // a file name ending so, from a "."
    std::vector<Walk::FactTable> facts;
  };

  static std::size_t stageAt(bool stage2, bool allProcessesOnly) {
    return (stage2 ? 2 : 0) + (allProcessesOnly ? 1 : 0);
  }
  const Stage& stage(bool stage2) const { return stages_[stageAt(stage2, false)]; }
  static void add(Stage& stage, std::size_t position,
                  const ApplicationControlPolicyContract& policy);

  // Each stage of every policy, and of the policies for all processes.
  std::array<Stage, 4> stages_;
};

// The policies of one fact, by the keys under which they can apply.
struct LaunchPolicyIndex::Walk::FactTable {
  LaunchKeys::Reader reader = nullptr;
  // Instead of the reader and its keys: the positions remembered by key.
  std::shared_ptr<LaunchPolicyMemo> memo;
  Positions members;  // ascending
  Table equal;
  std::vector<std::pair<std::string, Positions>> contained;

  // The members whose keys the subject meets (every member when the fact is missing), ascending.
  Positions matching(QELProcInfo& subject) const;
};

}  // namespace qel
