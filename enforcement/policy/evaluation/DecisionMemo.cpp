/*
 * Keeps the outcomes of launch evaluations and decides when one may be used again. A caller gets a
 * key from keyOf and asks find; on a miss it evaluates under a Recording, into which the static
 * note functions write what was read on that thread, and may then store the outcome. Both find and
 * store first compare the present accounts and mounts with those the memo was filled under and
 * empty it when they differ. The map and its assumptions are guarded by one mutex, which is not
 * held while files are checked or callbacks run.
 */
#include "enforcement/policy/evaluation/DecisionMemo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "enforcement/policy/records/FileHashCache.h"
#include "enforcement/policy/records/LaunchFacts.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "platform/files/FileVersionHash.h"
#include "platform/io/UniqueFd.h"
#include "platform/volumes/MountTableChanges.h"

namespace qel {
namespace {

// As for digests: where change times are coarse, a rewrite within the same tick keeps the same
// times, so a version younger than this is not kept.
constexpr auto kSettled = std::chrono::milliseconds(20);

// Kept per thread, so evaluations running side by side do not mix their notes and the code that
// notes a read needs no handle to the recording.
thread_local DecisionMemo::Recording* currentRecording = nullptr;

// Whether the file open at `fd` still has the version and nobody can change its content unseen.
bool versionAndContentHold(int fd, const platform::FileVersion& version) {
  struct stat status {};
  return fd >= 0 && ::fstat(fd, &status) == 0 && platform::FileVersion::of(status) == version &&
         FileHashCache::versionHolds(fd);
}

}  // namespace

// Group, mode and process name are left out of the hash. That is allowed because equality compares
// every field: keys that differ only there share a bucket but never an outcome.
std::size_t DecisionMemo::Key::Hash::operator()(const Key& key) const {
  return platform::fileVersionHash(
             {key.file.inode, key.file.device, static_cast<std::uint64_t>(key.file.size),
              static_cast<std::uint64_t>(key.file.changedNanoseconds), key.uid}) ^
         std::hash<std::string>{}(key.path);
}

std::optional<DecisionMemo::Key> DecisionMemo::keyOf(QELProcInfo& process) {
  const auto* launch = LaunchFacts::current();
  if (!launch || launch->pid != process.pid || launch->file < 0 || !process.fileInfo)
    return std::nullopt;
  struct stat status {};
  // Asks the open file, not its path, so the version belongs to the file being launched even if
  // its name has since been given to another.
  if (::fstat(launch->file, &status) != 0) return std::nullopt;
  Key key{process.fileInfo->path(),
          platform::FileVersion::of(status),
          status.st_mode,
          process.uid,
          process.gid,
          process.pname};
  // A file changed 5 ms ago gets no key, as a second write within the same tick could leave its
  // times unchanged.
  if (!key.file.settledFor(kSettled)) return std::nullopt;
  return key;
}

std::optional<DecisionMemo::ParentFacts> DecisionMemo::parentFactsOf(
    const std::shared_ptr<QELProcInfo>& parent) {
  // No parent is a fact of its own, with present false, and matches only launches that have none
  // either. An empty optional means something else: there is a parent, but its facts cannot be
  // kept.
  if (!parent) return ParentFacts{};
  ParentFacts facts{true,
                    parent->fileInfo ? parent->fileInfo->path() : std::string(),
                    {},
                    parent->uid,
                    parent->gid};
  // The parent's file facts are read from the file at its name (the record keeps no file).
  struct stat status {};
  if (facts.path.empty() || ::stat(facts.path.c_str(), &status) != 0) return std::nullopt;
  facts.file = platform::FileVersion::of(status);
  if (!facts.file.settledFor(kSettled)) return std::nullopt;
  return facts;
}

// Recordings may nest. The one that was current is remembered and put back by the destructor, so
// they must end in reverse order on the thread that began them.
DecisionMemo::Recording::Recording(QELProcInfo& launch)
    : launch_(launch), previous_(currentRecording) {
  currentRecording = this;
}

DecisionMemo::Recording::~Recording() { currentRecording = previous_; }

void DecisionMemo::noteConsulted(ConsultedFacts facts, QELProcInfo& process, bool ofParent) {
  auto* recording = currentRecording;
  if (!recording || facts == ConsultedFacts::Identity || recording->other_) return;
  // Only the launch and its parent are keyed: facts of any other process are other facts.
  const bool launch = &process == &recording->launch_ && !ofParent;
  // The parent can be named in two ways: by the launch record with ofParent set, or by its own
  // record without it. The parent's record with ofParent set means the grandparent, which falls
  // under other facts.
  const bool parent =
      !launch && (&process == &recording->launch_ ||
                  (!ofParent && recording->launch_.parentIfAsked().get() == &process));
  if (facts == ConsultedFacts::Other || (!launch && !parent)) {
    recording->other_ = true;
    return;
  }
  (launch ? recording->launchContent_ : recording->parentContent_) = true;
}

void DecisionMemo::noteOther() {
  if (currentRecording) currentRecording->other_ = true;
}

void DecisionMemo::noteAnswer(std::function<bool()> answersAlike) {
  if (currentRecording) currentRecording->rechecks_.push_back(std::move(answersAlike));
}

DecisionMemo::Assumptions DecisionMemo::currentAssumptions() {
  Assumptions now;
  now.mountChanges = platform::mountTableChanges().load(std::memory_order_acquire);
  if (auto node = platform::directoryService().openNode(platform::kLocalDefaultNode)) {
    if (auto users = (*node)->sharedRecords(platform::kRecordTypeUsers)) now.users = *users;
    if (auto groups = (*node)->sharedRecords(platform::kRecordTypeGroups)) now.groups = *groups;
  }
  return now;
}

// Needs the mutex held. Outcomes and assumptions change together, so every outcome in the map was
// kept under the assumptions stored beside it.
void DecisionMemo::adopt(const Assumptions& now) {
  if (now == assumptions_) return;
  outcomes_.clear();
  assumptions_ = now;
}

bool DecisionMemo::contentHolds(const Key& key, const Outcome& outcome) {
  if (outcome.launchContent) {
    const auto* launch = LaunchFacts::current();
    if (!launch || !versionAndContentHold(launch->file, key.file)) return false;
  }
  if (outcome.parentContent) {
    if (!outcome.parent || !outcome.parent->present) return false;
    // O_NONBLOCK keeps the open from waiting if a FIFO now stands at that path, and O_NOCTTY keeps
    // a terminal from becoming the controlling one.
    const platform::UniqueFd file(
        ::open(outcome.parent->path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!versionAndContentHold(file.get(), outcome.parent->file)) return false;
  }
  return true;
}

std::shared_ptr<const DecisionMemo::Outcome> DecisionMemo::find(const Key& key,
                                                                QELProcInfo& process) {
  const auto now = currentAssumptions();
  // Accounts that cannot be read are no assumption to keep anything under.
  if (!now.users || !now.groups) return nullptr;
  std::shared_ptr<const Outcome> outcome;
  {
    // The lock covers only the lookup. The copied shared_ptr keeps the outcome alive if another
    // thread empties the map during the slower checks below.
    std::lock_guard lock(mutex_);
    adopt(now);
    const auto found = outcomes_.find(key);
    if (found == outcomes_.end()) return nullptr;
    outcome = found->second;
  }
  // The parent looked up as the evaluation did.
  if (outcome->parent && parentFactsOf(process.getParentProcInfo()) != outcome->parent)
    return nullptr;
  if (!contentHolds(key, *outcome)) return nullptr;
  for (const auto& answersAlike : outcome->rechecks)
    if (!answersAlike()) return nullptr;
  return outcome;
}

void DecisionMemo::store(const Key& key, std::shared_ptr<const Outcome> outcome) {
  if (!contentHolds(key, *outcome)) return;
  const auto now = currentAssumptions();
  if (!now.users || !now.groups) return;
  std::lock_guard lock(mutex_);
  adopt(now);
  // A full memo is emptied as a whole instead of dropping single entries: with a capacity of 4096,
  // storing into a map of 4096 leaves just the new outcome.
  if (outcomes_.size() >= capacity_) outcomes_.clear();
  outcomes_.insert_or_assign(key, std::move(outcome));
}

std::size_t DecisionMemo::size() const {
  std::lock_guard lock(mutex_);
  return outcomes_.size();
}

}  // namespace qel
