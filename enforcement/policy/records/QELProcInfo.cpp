/*
 * Builds process records from a decision message, a candidate or a pid, and keeps a process-wide
 * map of known ones through which a record finds its parent. The factories end in one private step
 * that notes how the process can later be told from another with the same pid; message and
 * candidate factories then overwrite ids and names with their own. A map entry is checked for
 * currency at lookup and dropped when stale. The map has its own mutex, not held while a record is
 * built; each record's mutex guards the values it computes on demand.
 */
#include "enforcement/policy/records/QELProcInfo.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>

#include "base/security/codesign/StaticCode.h"
#include "enforcement/policy/log/LogMessage.h"
#include "enforcement/policy/records/LaunchFacts.h"
#include "enforcement/policy/records/ProcessFacts.h"
#include "enforcement/policy/records/QELUserInfo.h"
#include "enforcement/policy/records/SyntheticProcessIds.h"
#include "platform/process/ProcStat.h"
#include "platform/system/MachineFacts.h"

namespace qel {
namespace {

// The map owns its records, so one stays alive until it is erased or replaced here and the last
// outside holder lets go.
struct KnownProcesses {
  std::mutex mutex;
  std::map<std::int32_t, std::shared_ptr<QELProcInfo>> records;
};

KnownProcesses& knownProcesses() {
  static KnownProcesses known;
  return known;
}

// Known processes held by a pidfd now, and the most that are: the rest are told by their start
// time.
constexpr int kMostHeldProcesses = 256;
// Raised before the limit is tested, so it can briefly exceed the number of handles really open.
// Each raise must be matched by one decrease, here or in the record's destructor.
std::atomic<int> heldProcesses{0};

}  // namespace

// The slot comes back when the record dies, not when it leaves the map: a child's parent_ may keep
// it, and its descriptor, for longer. Handles taken from a launch were never counted.
QELProcInfo::~QELProcInfo() {
  if (countsHeld_) heldProcesses.fetch_sub(1);
}

bool QELProcInfo::isCurrent() const {
  if (isSyntheticProcessId(pid)) return true;
  // Its process, held since before its facts were read, still has the pid: no other process
  // can have been given it.
  if (process_ && process_->pid() == pid) {
    // An empty answer means the handle cannot tell, so the start time decides instead.
    if (const auto holds = process_->holdsPid()) return *holds;
  }
  // Without a recorded start time nothing ties the record to the pid's present holder, so it
  // counts as stale.
  if (!startTime_) return false;
  return ProcessFacts::startTimeOf(pid) == startTime_;
}

// A ppid below 1 asks for the parent, ids and name to be read from the process itself. If no path
// can be found, the empty path goes on to the file record.
std::shared_ptr<QELProcInfo> QELProcInfo::initWithProcessId(std::int32_t pid, std::int32_t ppid,
                                                            std::optional<std::string> path) {
  if (!path) path = getPathForProcessId(pid);
  auto file = QELFileInfo::initWithPath(path.value_or(""));
  // Two outcomes refuse the record: an error, and a null file record, which stands for an empty
  // file.
  if (!file || !*file) {
    logMessage(kLogError, stderr, "Failed to read file {}: {}", path.value_or(""),
               file ? "the file is empty" : file.error().description);
    return nullptr;
  }
  return initWithFile(pid, ppid, std::move(*file));
}

// With a ppid of 1 or more, uid, gid and parent name keep their defaults unless the caller sets
// them.
std::shared_ptr<QELProcInfo> QELProcInfo::initWithFile(std::int32_t pid, std::int32_t ppid,
                                                       std::shared_ptr<QELFileInfo> file) {
  std::shared_ptr<QELProcInfo> record(new QELProcInfo());
  record->pid = pid;
  if (!isSyntheticProcessId(pid)) {
    // A launch's start time was read with its event (its exec is waiting, so the pid is the
    // same process): only other pids are read again.
    const auto* known = LaunchFacts::current();
    const bool ofLaunch = known && known->pid == pid;
    if (ofLaunch && known->startTime)
      record->startTime_ = known->startTime;
    else if (ofLaunch && known->process && known->process->pid() == pid)
      record->process_ = known->process;  // held: what holds the pid tells it without /proc
    else
      record->startTime_ = ProcessFacts::startTimeOf(pid);
  }
  record->fileInfo = std::move(file);
  // On a failed read ppid stays 0, so getParentProcInfo finds no parent. Synthetic pids take this
  // way too, as they have nothing to read.
  if (ppid < 1) {
    const auto facts = isSyntheticProcessId(pid) ? std::nullopt : ProcessFacts::read(pid);
    if (!facts) {
      logMessage(kLogWarning, stderr,
                 "Failed to get parent process info for process {}, return code {}", pid, 0);
    } else {
      record->ppid = facts->ppid;
      record->uid = facts->uid;
      record->gid = facts->gid;
      record->setParentName(facts->name);
    }
  } else {
    record->ppid = ppid;
  }
  return record;
}

std::shared_ptr<QELProcInfo> QELProcInfo::initWithProcessIdAndParent(
    std::int32_t pid, const std::shared_ptr<QELProcInfo>& parent, std::optional<std::string> path) {
  if (!parent) return nullptr;
  // Done before the child is built, so the parent stays known even when the child's file cannot be
  // read.
  setKnownProcessInfoForPid(parent->pid, parent);
  auto record = initWithProcessId(pid, parent->pid, std::move(path));
  if (record) record->AdvancedInfoProcessed = true;
  return record;
}

std::shared_ptr<QELProcInfo> QELProcInfo::initWithMessage(const DecisionMessage& message) {
  std::shared_ptr<QELProcInfo> record;
  // The launched file itself where the event handed it over: its name may have been deleted,
  // replaced or bound elsewhere since.
  const auto* launch = LaunchFacts::current();
  if (launch && launch->pid == message.pid && launch->file >= 0) {
    const std::string path(message.pathText());
    // The descriptor is shared only if the holder wraps this very number; otherwise the file
    // record makes its own duplicate.
    auto file = launch->sharedFile && launch->sharedFile->get() == launch->file
                    ? QELFileInfo::initWithOpenFile(launch->sharedFile, path)
                    : QELFileInfo::initWithOpenFile(launch->file, path);
    if (!file || !*file) {
      logMessage(kLogError, stderr, "Failed to read the launched file {}: {}", path,
                 file ? "the file is empty" : file.error().description);
      return nullptr;
    }
    record = initWithFile(message.pid, message.ppid, std::move(*file));
  } else {
    record = initWithProcessId(message.pid, message.ppid, std::string(message.pathText()));
  }
  if (!record) return nullptr;
  // These replace whatever was read from /proc when the message's ppid was below 1.
  record->uid = message.euid;
  record->gid = message.egid;
  record->vnode_id = message.vnodeId;
  // A launch's parent's name where the buffer carries none is read when first asked for.
  if (launch && launch->pid == message.pid && launch->parentName && message.procNameText().empty())
    record->parentNameRead_ = launch->parentName;
  else
    record->setParentName(std::string(message.procNameText()));
  record->utility = std::string(message.argumentsText());
  // The first line is the program itself; the arguments follow it.
  const auto lineBreak = record->utility.find('\n');
  // Without a line break there are no arguments, and both command line fields stay empty.
  if (lineBreak != std::string::npos) {
    const std::string arguments = record->utility.substr(lineBreak + 1);
    record->Commandline = arguments;
    std::replace(record->Commandline.begin(), record->Commandline.end(), '\n', ' ');
    std::size_t start = 0;
    // "/bin/ls\n-l\n/tmp" gives Commandline "-l /tmp" and the elements "-l" and "/tmp". For the
    // last element next is npos, and substr cuts the oversized length at the end of the text. A
    // trailing line break yields a final empty element.
    while (true) {
      const auto next = arguments.find('\n', start);
      record->CommandlineArray.push_back(arguments.substr(start, next - start));
      if (next == std::string::npos) break;
      start = next + 1;
    }
  }
  return record;
}

std::shared_ptr<QELProcInfo> QELProcInfo::initWithCandidate(const QELCandidate& candidate) {
  auto record = initWithProcessId(candidate.pid, candidate.ppid, candidate.source);
  if (!record) return nullptr;
  record->uid = candidate.uid;
  record->gid = candidate.gid;
  record->vnode_id = candidate.vnodeId;
  record->setParentName(candidate.processName);
  return record;
}

// The mutex is released while a new record is built, so two threads may each build one for the
// same pid; the later store wins, and both callers hold usable records.
std::shared_ptr<QELProcInfo> QELProcInfo::getKnownProcessInfoForPid(std::int32_t pid) {
  auto& known = knownProcesses();
  {
    std::lock_guard lock(known.mutex);
    const auto found = known.records.find(pid);
    if (found != known.records.end()) {
      // The pid is compared as well because setKnownProcessInfoForPid can file a record under a
      // pid other than its own.
      if (isSyntheticProcessId(pid) || (found->second->pid == pid && found->second->isCurrent()))
        return found->second;
      known.records.erase(found);  // a stale record of an earlier process with this pid
    }
  }
  // Held first: what is read of the pid after is of this process as long as it holds the pid.
  // Each held process takes a descriptor, so only so many are.
  std::optional<platform::ProcessHandle> held;
  // With 255 held, fetch_add returns 255 and this process takes the last slot; with 256 it is
  // refused. Synthetic pids stop at the first test and never touch the count.
  if (!isSyntheticProcessId(pid) && heldProcesses.fetch_add(1) < kMostHeldProcesses) {
    if (auto opened = platform::ProcessHandle::open(pid)) held = std::move(*opened);
  }
  // Returns the slot both when the limit was reached and when the handle could not be opened.
  if (!held && !isSyntheticProcessId(pid)) heldProcesses.fetch_sub(1);
  auto record = initWithProcessId(pid, -1, std::nullopt);
  // Asked again after the reads: only if the pid is still held do the facts surely belong to the
  // held process. The record then takes over the slot; otherwise the slot is returned below, and
  // any record made relies on what initWithFile noted.
  if (held && record && held->holdsPid() == true) {
    record->process_ = std::make_shared<const platform::ProcessHandle>(std::move(*held));
    record->countsHeld_ = true;
  } else if (held) {
    heldProcesses.fetch_sub(1);
  }
  if (!record) return nullptr;
  logMessage(kLogTrace, stdout, "Created process info for process {}", pid);
  std::lock_guard lock(known.mutex);
  known.records[pid] = record;
  return record;
}

void QELProcInfo::setKnownProcessInfoForPid(std::int32_t pid, std::shared_ptr<QELProcInfo> record) {
  auto& known = knownProcesses();
  std::lock_guard lock(known.mutex);
  known.records[pid] = std::move(record);
}

// Only the map's reference goes; children that already looked this parent up keep it.
void QELProcInfo::processDidExitWithId(std::int32_t pid) {
  auto& known = knownProcesses();
  std::lock_guard lock(known.mutex);
  known.records.erase(pid);
}

std::optional<std::string> QELProcInfo::getPathForProcessId(std::int32_t pid) {
  std::error_code error;
  // For a deleted executable Linux appends " (deleted)" to the link's text, so the result then
  // does not name the file.
  auto path = std::filesystem::read_symlink(
      std::filesystem::path("/proc") / std::to_string(pid) / "exe", error);
  if (error || path.empty()) {
    logMessage(kLogError, stderr, "Could not get file path for process {}", pid);
    return std::nullopt;
  }
  return path.string();
}

std::optional<std::string> QELProcInfo::commandLineArgumentsOf(std::int32_t pid) {
  const auto commandLine = platform::readProcEntry(pid, "cmdline");
  if (!commandLine) return std::nullopt;
  // Elements end with a NUL each; the first is the program.
  std::vector<std::string> arguments;
  // "ls\0-l\0/tmp\0" gives "-l\n/tmp": the element at offset 0 is skipped, the others start at 3
  // and 6. An empty argument is kept as an empty line, and a last element without its NUL is still
  // taken.
  for (std::size_t start = 0; start < commandLine->size();) {
    auto end = commandLine->find('\0', start);
    if (end == std::string::npos) end = commandLine->size();
    if (start > 0) arguments.push_back(commandLine->substr(start, end - start));
    start = end + 1;
  }
  return fmt::format("{}", fmt::join(arguments, "\n"));
}

bool QELProcInfo::isFutureSudoSubprocess() const {
  return parentName() == "sudo" && isSudoSubprocessPid(pid);
}

std::vector<zv::Certificate> QELProcInfo::getSigningCertificates() {
  std::lock_guard lock(mutex_);
  if (certificates_) return *certificates_;
  // Filled before the work starts, so a failure is remembered as an empty chain and not tried
  // again. The lock is held throughout, making concurrent callers wait for the one check.
  auto& certificates = certificates_.emplace();
  if (!fileInfo) return certificates;
  const std::filesystem::path path(fileInfo->path());
  if (path.extension() == ".pkg") {
    auto package = installerPackageCertificates(fileInfo->readablePath());
    if (!package)
      logMessage(kLogError, stderr, "Unable to open installer package '{}': {}", fileInfo->path(),
                 package.error());
    else
      certificates = std::move(*package);
    return certificates;
  }
  auto check = zv::CodeSignatureCheck::check(fileInfo->readablePath(), path);
  if (check.status == zv::kCodeSignValid || check.status == zv::kCodeSignInfoPlistFailed)
    certificates = std::move(check.certificates);
  return certificates;
}

std::optional<zv::Certificate> QELProcInfo::getLeafCertificate() {
  const auto certificates = getSigningCertificates();
  if (certificates.empty()) return std::nullopt;
  return certificates.front();
}

// The outer optional says the lookup was made, so a missing name is remembered too. uid must be
// final before the first call, since a later change does not renew the name.
std::optional<std::string> QELProcInfo::getUserName() {
  std::lock_guard lock(mutex_);
  if (!userName_) userName_ = QELUserInfo::getUserNameForUid(uid);
  return *userName_;
}

std::optional<std::string> QELProcInfo::getUserSid() {
  std::lock_guard lock(mutex_);
  if (!userSid_) userSid_ = QELUserInfo::getSidForUid(uid);
  return *userSid_;
}

// A part that is unknown is left empty, but the backslash is always there.
std::string QELProcInfo::getFullUserName() {
  return fmt::format("{}\\{}", platform::machineFacts().computerName().value_or(""),
                     getUserName().value_or(""));
}

std::shared_ptr<QELProcInfo> QELProcInfo::getParentProcInfo() {
  const auto parentPid = ppid;
  if (parentPid < 1) return nullptr;
  {
    std::lock_guard lock(mutex_);
    // The pid is compared because ppid is a public field: after a change the kept parent no longer
    // matches and is looked up anew. A failed lookup is not kept, so the next call tries again.
    if (parent_ && parent_->pid == parentPid) return parent_;
  }
  auto parent = getKnownProcessInfoForPid(parentPid);
  if (!parent) return nullptr;
  std::lock_guard lock(mutex_);
  parent_ = parent;
  return parent;
}

// Asking for the parent's name here can trigger its deferred read.
std::string QELProcInfo::description() const {
  return fmt::format(
      "<QELProcInfo[{}] pid={} ppid={} uid={} gid={} vnode_id={} pname={} fileinfo.path={}>",
      static_cast<const void*>(this), pid, ppid, uid, gid, vnode_id, parentName(),
      fileInfo ? fileInfo->path() : std::string());
}

}  // namespace qel
