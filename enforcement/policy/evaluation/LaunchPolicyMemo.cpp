#include "enforcement/policy/evaluation/LaunchPolicyMemo.h"

#include <fmt/format.h>

#include "enforcement/policy/contracts/FilterMatchingLogic.h"
#include "enforcement/policy/filters/FileSpecificationFilterContract.h"
#include "enforcement/policy/filters/FilterFacts.h"
#include "enforcement/policy/filters/TimeOfDayFilterContract.h"
#include "enforcement/policy/records/QELFileInfo.h"
#include "enforcement/policy/records/QELProcInfo.h"

namespace qel {
namespace {

bool isPattern(const std::optional<std::string>& text) {
  return text && !text->empty() && text->front() == '(';
}

}  // namespace

std::optional<LaunchPolicyMemo::FilterTest> LaunchPolicyMemo::testOfFilter(
    const ContractPtr& contract) {
  // The first test of a file specification without drive types is its folder's, else its
  // name's: a pattern there fails the filter with nothing but a trace line when it does not
  // match.
  if (const auto* spec = dynamic_cast<const FileSpecificationFilterContract*>(contract.get())) {
    if (spec->DriveTypes > 0) return std::nullopt;
    const bool folderFirst = spec->FilePath && !spec->FilePath->empty();
    const auto& pattern = folderFirst ? spec->FilePath : spec->FileSpec;
    if (!isPattern(pattern)) return std::nullopt;
    return FilterTest{folderFirst ? Key::folder : Key::name,
                      [contract, folderFirst, text = *pattern](QELProcInfo& subject) {
                        const auto& file = *subject.fileInfo;
                        return FilterMatchingLogic::quietRegexVerdict(
                            text, folderFirst ? file.directory() : file.filename());
                      }};
  }
  // A time of day reads the local time alone, and writes nothing but a trace line.
  if (const auto* time = dynamic_cast<const TimeOfDayFilterContract*>(contract.get())) {
    return FilterTest{Key::localMinute,
                      [contract, time](QELProcInfo& subject) -> std::optional<bool> {
                        return time->doesFilterApply(subject, false);
                      }};
  }
  return std::nullopt;
}

void LaunchPolicyMemo::add(std::size_t position, std::vector<Test> tests) {
  members_.push_back(position);
  tests_.push_back(std::move(tests));
}

std::optional<std::string> LaunchPolicyMemo::keyOf(QELProcInfo& subject) const {
  switch (key_) {
    case Key::name:
      if (!subject.fileInfo) return std::nullopt;
      return subject.fileInfo->filename();
    case Key::folder:
      if (!subject.fileInfo) return std::nullopt;
      return subject.fileInfo->directory();
    case Key::localMinute: {
      // What a time of day reads of the time; the same reading as the filters' in this scope.
      const auto local = FilterFacts::localNow();
      return fmt::format("{} {} {}", local.tm_wday, local.tm_hour, local.tm_min);
    }
  }
  return std::nullopt;
}

std::vector<std::size_t> LaunchPolicyMemo::matching(QELProcInfo& subject) const {
  const auto key = keyOf(subject);
  if (!key) return members_;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = remembered_.find(*key); found != remembered_.end())
      return *found->second;
  }
  // Worked out outside the lock: patterns take their time, and other launches go on meanwhile.
  auto passing = std::make_shared<std::vector<std::size_t>>();
  for (std::size_t member = 0; member < members_.size(); ++member) {
    for (const auto& test : tests_[member]) {
      if (test(subject).value_or(true)) {
        passing->push_back(members_[member]);
        break;
      }
    }
  }
  std::lock_guard lock(mutex_);
  if (remembered_.size() >= kCapacity) remembered_.clear();
  remembered_.try_emplace(*key, passing);
  return *passing;
}

}  // namespace qel
