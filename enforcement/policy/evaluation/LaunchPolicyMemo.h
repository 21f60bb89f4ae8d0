#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "enforcement/policy/contracts/ContractTypeDescriptor.h"

namespace qel {

class QELProcInfo;

// Policies whose first test answers from one key of the launch alone, which no table of keys
// can hold: a pattern over the file's name or folder (the key: that name or folder), or a time
// of day (the key: the local minute and weekday). The positions passing the test are worked out
// once per key, by asking each policy's test, and remembered for the next launch with that key,
// so that a launch asks only the policies that pass it. A test that cannot answer without a
// line or a refusal (a pattern that does not compile or runs out of time) leaves its policy a
// candidate for that key, to be asked by the walk and say so as before.
//
// Policies whose first test is a file's existence answer from the file systems: a path found
// missing stays missing while the deepest folder above it that exists keeps its identity and
// its change and modification times (any entry made, removed or renamed in a folder stamps
// them), on file systems that keep those stamps, so the positions are kept while every such
// folder is unchanged, and a launch then reads one status per folder instead of asking each
// policy. A folder changed within the last second, a path that is not plainly absolute, or a
// dangling link keeps nothing: the next launch asks again.
//
// Built with the policy index; read from many threads at once.
class LaunchPolicyMemo {
 public:
  enum class Key { name, folder, localMinute, existence };
  // Whether the policy may apply to the subject; nothing when only asking the policy can tell.
  using Test = std::function<std::optional<bool>(QELProcInfo& subject)>;

  // The key and test of a filter whose answer depends on such a key alone; nothing otherwise.
  struct FilterTest {
    Key key;
    Test test;
    std::string path;  // of an existence test
  };
  static std::optional<FilterTest> testOfFilter(const ContractPtr& contract);

  explicit LaunchPolicyMemo(Key key) : key_(key) {}
  Key key() const { return key_; }
  // A policy at `position` (ascending), candidate when any of its tests passes.
  void add(std::size_t position, std::vector<FilterTest> tests);
  const std::vector<std::size_t>& members() const { return members_; }
  // The members that may apply to the subject, ascending.
  std::vector<std::size_t> matching(QELProcInfo& subject) const;

 private:
  // Distinct names and folders seen are bounded: the memory starts over past this.
  static constexpr std::size_t kCapacity = 4096;

  std::optional<std::string> keyOf(QELProcInfo& subject) const;
  // The members passing their tests now, each test asked.
  std::vector<std::size_t> passing(QELProcInfo& subject) const;
  std::vector<std::size_t> matchingExistence(QELProcInfo& subject) const;

  // A folder whose entries stand for paths found missing in it, as it was when they were.
  struct Witness {
    std::string folder;
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    timespec changed{};
  };

  Key key_;
  std::vector<std::size_t> members_;
  std::vector<std::vector<FilterTest>> tests_;  // by member
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<const std::vector<std::size_t>>>
      remembered_;
  // Existence: the positions passing while every witness is as it was.
  mutable std::optional<std::pair<std::vector<Witness>, std::vector<std::size_t>>> existing_;
};

}  // namespace qel
