#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "enforcement/policy/config/PolicySnapshot.h"
#include "enforcement/policy/contracts/LaunchKeys.h"
#include "platform/directory/Directory.h"
#include "platform/files/FileVersion.h"

namespace qel {

class QELProcInfo;

// Launch evaluations kept by the facts they rested on, so that the next launch with the same
// facts is answered without walking the policies again (the policy set's own answers: a
// deviation from evaluating every launch anew that gives the same answers).
//
// An evaluation is kept only when all it read was the launch's identity (ConsultedFacts): the
// launched file's name and version, the process's user, groups and short name, and its parent's
// executable and user; the content of either executable only while its file system stamps every
// write and nobody has it open for writing (as digests are reused, FileHashCache::versionHolds),
// which is checked again before every reuse. Anything else read (the time, the environment, the
// arguments, other files, the network, the agent's own state) keeps it out, and so does a line
// it asked to log above debug level that reusing it would not write again, and any debug
// logging. One memo per policy snapshot, so a policy or configuration change starts afresh; it
// is emptied as well when the local accounts or the mounts change, and when it is full. What
// the kept evaluation did for the policies that applied (their actions, events and lines) is
// done again for each launch: only the filters are not asked again.
class DecisionMemo {
 public:
  // A policy that applied, in the order the walk met it.
  struct Step {
    int pass = 0;  // 1 own stage 1, 2 parent stage 1, 3 own stage 2, 4 parent stage 2
    std::shared_ptr<const ApplicationControlPolicyContract> policy;
  };
  // The parent's facts an evaluation read: its executable's name here and the version of the
  // file at that name, and its user.
  struct ParentFacts {
    bool present = false;
    std::string path;
    platform::FileVersion file;
    uid_t uid = 0;
    gid_t gid = 0;
    bool operator==(const ParentFacts&) const = default;
  };
  struct Outcome {
    std::vector<Step> steps;
    // The parent, when the evaluation looked it up (then a launch of another parent is
    // evaluated anew).
    std::optional<ParentFacts> parent;
    // The executables whose content the evaluation read, checked before every reuse.
    bool launchContent = false;
    bool parentContent = false;
    // Answers outside the launch's identity that the evaluation got, each asked again before
    // every reuse (noteAnswer).
    std::vector<std::function<bool()>> rechecks;
  };

  // The facts of the launch itself that an evaluation can rest on.
  struct Key {
    std::string path;
    platform::FileVersion file;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string processName;

    bool operator==(const Key&) const = default;
    struct Hash {
      std::size_t operator()(const Key& key) const;
    };
  };
  // Nothing when the launch cannot be kept: no launch under decision for this record (its
  // event's file, LaunchFacts), or a file changed too recently for its times to tell.
  static std::optional<Key> keyOf(QELProcInfo& process);

  // What one evaluation on this thread read, noted by whatever reads it; nothing is noted
  // without one. The launch record is the one the memo keys.
  class Recording {
   public:
    explicit Recording(QELProcInfo& launch);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // Whether the evaluation can be kept; the outcome's content flags.
    bool keepable() const { return !other_; }
    bool launchContent() const { return launchContent_; }
    bool parentContent() const { return parentContent_; }
    std::vector<std::function<bool()>> takeRechecks() { return std::move(rechecks_); }

   private:
    friend class DecisionMemo;
    QELProcInfo& launch_;
    Recording* previous_;
    bool other_ = false;
    bool launchContent_ = false;
    bool parentContent_ = false;
    std::vector<std::function<bool()>> rechecks_;
  };
  // A filter (or the launch index for it) read these facts of `process`, or of its parent.
  static void noteConsulted(ConsultedFacts facts, QELProcInfo& process, bool ofParent);
  // Something outside the launch's identity was read.
  static void noteOther();
  // An answer outside the launch's identity that is cheap to get again: the evaluation may be
  // kept while `answersAlike` says asking again gives the same answer.
  static void noteAnswer(std::function<bool()> answersAlike);

  explicit DecisionMemo(std::size_t capacity = 4096) : capacity_(capacity) {}

  // The parent facts of a record whose parent was looked up; nothing when they cannot be kept.
  static std::optional<ParentFacts> parentFactsOf(const std::shared_ptr<QELProcInfo>& parent);

  // The outcome kept for these facts, after checking that the accounts and mounts are the ones
  // it was kept under, that the parent is alike (looked up as the evaluation did) and that any
  // content it read still holds.
  std::shared_ptr<const Outcome> find(const Key& key, QELProcInfo& process);
  // Keeps the outcome unless content it read cannot be trusted to stay as it was read.
  void store(const Key& key, std::shared_ptr<const Outcome> outcome);
  std::size_t size() const;

 private:
  // What every kept outcome assumes: the account files' records (the directory hands out the
  // same lists while the files are unchanged) and the mount table's changes.
  struct Assumptions {
    platform::DirectoryNode::SharedRecords users;
    platform::DirectoryNode::SharedRecords groups;
    std::uint64_t mountChanges = 0;
    bool operator==(const Assumptions&) const = default;
  };
  static Assumptions currentAssumptions();
  // Whether the content the outcome read is still the key's and nobody can change it unseen.
  static bool contentHolds(const Key& key, const Outcome& outcome);
  // With the mutex held: empties the memo when its assumptions no longer hold.
  void adopt(const Assumptions& now);

  std::size_t capacity_;
  mutable std::mutex mutex_;
  Assumptions assumptions_;
  std::unordered_map<Key, std::shared_ptr<const Outcome>, Key::Hash> outcomes_;
};

}  // namespace qel
