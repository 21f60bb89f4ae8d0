#include "enforcement/policy/evaluation/LaunchPolicyMemo.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <string>

#include "enforcement/policy/contracts/FilterMatchingLogic.h"
#include "enforcement/policy/filters/FileExistenceFilterContract.h"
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

// An absolute path of plain names: its folders are its prefixes.
bool isPlainAbsolute(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  for (std::size_t start = 1; start <= path.size();) {
    const auto end = std::min(path.find('/', start), path.size());
    const auto name = path.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return false;
    start = end + 1;
  }
  return true;
}

// File systems that stamp a folder's times at every entry made, removed or renamed in it.
bool stampsFolderChanges(const std::string& folder) {
  struct statfs volume {};
  if (::statfs(folder.c_str(), &volume) != 0) return false;
  switch (static_cast<unsigned long>(volume.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

bool sameTime(const timespec& first, const timespec& second) {
  return first.tv_sec == second.tv_sec && first.tv_nsec == second.tv_nsec;
}

// How long a folder must have stayed unchanged before its stamps vouch for its entries: a
// change within the same tick of the file system's coarse clock keeps the same stamp.
constexpr auto kSettle = std::chrono::seconds(1);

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
  // An existence test reads the file system alone, and writes nothing but a trace line when it
  // has its path.
  if (const auto* existence = dynamic_cast<const FileExistenceFilterContract*>(contract.get())) {
    if (!existence->FilePath || existence->FilePath->empty()) return std::nullopt;
    return FilterTest{Key::existence,
                      [contract, path = *existence->FilePath](QELProcInfo&) -> std::optional<bool> {
                        return FilterFacts::pathExists(path);
                      },
                      *existence->FilePath};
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

void LaunchPolicyMemo::add(std::size_t position, std::vector<FilterTest> tests) {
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
    case Key::existence:
      return std::nullopt;
    case Key::localMinute: {
      // What a time of day reads of the time; the same reading as the filters' in this scope.
      const auto local = FilterFacts::localNow();
      return std::to_string(local.tm_wday) + ' ' + std::to_string(local.tm_hour) + ' ' +
             std::to_string(local.tm_min);
    }
  }
  return std::nullopt;
}

std::vector<std::size_t> LaunchPolicyMemo::passing(QELProcInfo& subject) const {
  std::vector<std::size_t> passing;
  for (std::size_t member = 0; member < members_.size(); ++member) {
    for (const auto& filter : tests_[member]) {
      if (filter.test(subject).value_or(true)) {
        passing.push_back(members_[member]);
        break;
      }
    }
  }
  return passing;
}

std::vector<std::size_t> LaunchPolicyMemo::matchingExistence(QELProcInfo& subject) const {
  const auto unchanged = [](const Witness& witness) {
    struct stat status {};
    return ::stat(witness.folder.c_str(), &status) == 0 && status.st_dev == witness.device &&
           status.st_ino == witness.inode && sameTime(status.st_mtim, witness.modified) &&
           sameTime(status.st_ctim, witness.changed);
  };
  {
    std::lock_guard lock(mutex_);
    if (existing_ && (FilterFacts::witnessesUnchanged(this) ||
                      std::all_of(existing_->first.begin(), existing_->first.end(), unchanged))) {
      FilterFacts::noteWitnessesUnchanged(this);
      return existing_->second;
    }
  }
  auto found = passing(subject);
  // What vouches for each path found missing: the deepest folder above it that exists, with
  // no entry of the path's next name in it.
  const auto settled = std::chrono::system_clock::now() - kSettle;
  std::map<std::string, std::optional<Witness>> folders;  // nothing: vouches for nothing
  bool keep = true;
  for (std::size_t member = 0; member < members_.size() && keep; ++member) {
    for (const auto& filter : tests_[member]) {
      const auto& path = filter.path;
      struct stat status {};
      if (!isPlainAbsolute(path)) {
        keep = false;
        break;
      }
      if (::stat(path.c_str(), &status) == 0) {
        // A candidate while it is there; one made since the test asked vouches for nothing.
        if (!std::binary_search(found.begin(), found.end(), members_[member])) keep = false;
        if (!keep) break;
        continue;
      }
      std::string folder = path;
      std::string next;
      for (;;) {
        const auto slash = folder.rfind('/');
        next = folder.substr(slash + 1);
        folder.resize(slash == 0 ? 1 : slash);
        if (::stat(folder.c_str(), &status) == 0) break;
        if (errno != ENOENT || folder == "/") {
          keep = false;
          break;
        }
      }
      if (!keep) break;
      auto [known, added] = folders.try_emplace(folder);
      if (added) {
        // In whole seconds, so the settling starts a second later.
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(std::max(status.st_mtim.tv_sec, status.st_ctim.tv_sec))));
        if (S_ISDIR(status.st_mode) && modified + std::chrono::seconds(1) < settled &&
            stampsFolderChanges(folder))
          known->second =
              Witness{folder, status.st_dev, status.st_ino, status.st_mtim, status.st_ctim};
      }
      // A name there after all (a dangling link) is no absence its folder vouches for.
      struct stat entry {};
      const auto named = (folder == "/" ? "/" : folder + "/") + next;
      if (!known->second || ::lstat(named.c_str(), &entry) == 0 || errno != ENOENT) {
        keep = false;
        break;
      }
    }
  }
  std::lock_guard lock(mutex_);
  existing_.reset();
  if (!keep) return found;
  std::vector<Witness> witnesses;
  for (auto& [folder, witness] : folders) witnesses.push_back(std::move(*witness));
  existing_.emplace(std::move(witnesses), found);
  FilterFacts::noteWitnessesUnchanged(this);
  return found;
}

std::vector<std::size_t> LaunchPolicyMemo::matching(QELProcInfo& subject) const {
  if (key_ == Key::existence) return matchingExistence(subject);
  const auto key = keyOf(subject);
  if (!key) return members_;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = remembered_.find(*key); found != remembered_.end())
      return *found->second;
  }
  // Worked out outside the lock: patterns take their time, and other launches go on meanwhile.
  auto found = std::make_shared<const std::vector<std::size_t>>(passing(subject));
  std::lock_guard lock(mutex_);
  if (remembered_.size() >= kCapacity) remembered_.clear();
  remembered_.try_emplace(*key, found);
  return *found;
}

}  // namespace qel
