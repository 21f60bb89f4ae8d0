#pragma once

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
// Built with the policy index; read from many threads at once.
class LaunchPolicyMemo {
 public:
  enum class Key { name, folder, localMinute };
  // Whether the policy may apply to the subject; nothing when only asking the policy can tell.
  using Test = std::function<std::optional<bool>(QELProcInfo& subject)>;

  // The key and test of a filter whose answer depends on such a key alone; nothing otherwise.
  struct FilterTest {
    Key key;
    Test test;
  };
  static std::optional<FilterTest> testOfFilter(const ContractPtr& contract);

  explicit LaunchPolicyMemo(Key key) : key_(key) {}
  Key key() const { return key_; }
  // A policy at `position` (ascending), candidate when any of its tests passes.
  void add(std::size_t position, std::vector<Test> tests);
  const std::vector<std::size_t>& members() const { return members_; }
  // The members that may apply to the subject, ascending.
  std::vector<std::size_t> matching(QELProcInfo& subject) const;

 private:
  // Distinct names and folders seen are bounded: the memory starts over past this.
  static constexpr std::size_t kCapacity = 4096;

  std::optional<std::string> keyOf(QELProcInfo& subject) const;

  Key key_;
  std::vector<std::size_t> members_;
  std::vector<std::vector<Test>> tests_;  // by member
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<const std::vector<std::size_t>>>
      remembered_;
};

}  // namespace qel
