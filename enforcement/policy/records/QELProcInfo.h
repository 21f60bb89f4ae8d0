#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/security/Certificate.h"
#include "enforcement/policy/records/DecisionMessage.h"
#include "enforcement/policy/records/LaunchFacts.h"
#include "enforcement/policy/records/QELCandidate.h"
#include "enforcement/policy/records/QELFileInfo.h"
#include "platform/process/ProcessHandle.h"

namespace qel {

// The process a policy is evaluated for: its ids, name, executable (a QELFileInfo), command
// line, signing certificates and user. Built from a decision buffer, a copy or install
// candidate, or a pid and path; the certificates, user name and security identifier are
// computed on first request and kept.
//
// A process-wide cache of known processes leads a record to its parent. An entry holds only
// while its process still holds its pid: one made by the cache keeps its process by a pidfd,
// taken before its facts were read, and asks that (no read of /proc); any other entry holds
// while its pid still has the start time the record was made with. Either way a pid reused
// after a missed exit never gets the old record. Records of the synthetic pids
// (SyntheticProcessIds.h), which have no /proc entry, are exempt.
class QELProcInfo {
 public:
  // The basic initialiser; nullptr when the executable cannot be read (without a path, the
  // pid's executable from /proc, where a deleted one cannot be read).
  static std::shared_ptr<QELProcInfo> initWithProcessId(std::int32_t pid, std::int32_t ppid,
                                                        std::optional<std::string> path);
  // Also keeps the parent in the known-process cache.
  static std::shared_ptr<QELProcInfo> initWithProcessIdAndParent(
      std::int32_t pid, const std::shared_ptr<QELProcInfo>& parent,
      std::optional<std::string> path);
  // Path, arguments and name come from the buffer only: at exec-permission time /proc still
  // describes the program before the exec. Within a launch's decision whose event handed the
  // launched file over (LaunchFacts), the file is that one, whatever its path names now.
  static std::shared_ptr<QELProcInfo> initWithMessage(const DecisionMessage& message);
  // The candidate's source file stands as the executable.
  static std::shared_ptr<QELProcInfo> initWithCandidate(const QELCandidate& candidate);

  static std::shared_ptr<QELProcInfo> getKnownProcessInfoForPid(std::int32_t pid);
  static void setKnownProcessInfoForPid(std::int32_t pid, std::shared_ptr<QELProcInfo> record);
  static void processDidExitWithId(std::int32_t pid);
  static std::optional<std::string> getPathForProcessId(std::int32_t pid);
  // The arguments after the program in the command line the process holds now, one a line, as
  // a stored event carries them; nothing when it cannot be read.
  static std::optional<std::string> commandLineArgumentsOf(std::int32_t pid);
  ~QELProcInfo();
  QELProcInfo(const QELProcInfo&) = delete;
  QELProcInfo& operator=(const QELProcInfo&) = delete;

  bool AdvancedInfoProcessed = false;
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t vnode_id = 0;
  std::shared_ptr<QELFileInfo> fileInfo;
  std::string utility;
  std::string LaunchPath;
  std::string Commandline;
  std::map<std::string, std::string> Environment;
  std::vector<std::string> CommandlineArray;

  // The parent's name: a launch's is read when first asked for (LaunchFacts::ParentName).
  const std::string& parentName() const {
    return parentNameRead_ ? parentNameRead_->get() : parentName_;
  }
  void setParentName(std::string name) {
    parentName_ = std::move(name);
    parentNameRead_.reset();
  }

  bool isInteractiveProcess() const { return uid != 0 && gid != 0; }
  bool isFutureSudoSubprocess() const;
  const std::map<std::string, std::string>& getEnvironmentVariables() const { return Environment; }
  const std::string& getLaunchPath() const { return LaunchPath; }
  const std::string& getCommandline() const { return Commandline; }
  const std::vector<std::string>& commandlineArray() const { return CommandlineArray; }

  // The signing chain, leaf first (computed once): an installer package's certificates for a
  // ".pkg" file, else those of its code signature when it is valid or only its Info.plist
  // fails; otherwise none.
  std::vector<zv::Certificate> getSigningCertificates();
  std::optional<zv::Certificate> getLeafCertificate();
  std::optional<std::string> getUserName();
  std::optional<std::string> getUserSid();
  // "<computer name>\<user name>".
  std::string getFullUserName();
  bool hasParentProcInfo() { return ppid >= 1 && getParentProcInfo() != nullptr; }
  // The known process of `ppid`, looked up once and then kept with this record: an evaluation
  // asks for it once per filter, and the parent that started the process stays its parent even
  // should that pid be reused meanwhile.
  std::shared_ptr<QELProcInfo> getParentProcInfo();
  std::string description() const;

  // The start time of the pid when the record was made (for the cache); none for synthetic
  // pids, processes already gone and a launch's process held by the pidfd its event named.
  const std::optional<unsigned long long>& startTime() const { return startTime_; }
  // Whether the record still stands for the process of its pid (see the class comment).
  bool isCurrent() const;

 private:
  QELProcInfo() = default;
  static std::shared_ptr<QELProcInfo> initWithFile(std::int32_t pid, std::int32_t ppid,
                                                   std::shared_ptr<QELFileInfo> file);
  // The seam for installer packages: their signing chain (or an error text).
  static std::expected<std::vector<zv::Certificate>, std::string> installerPackageCertificates(
      const std::string& path);

  std::optional<unsigned long long> startTime_;
  std::string parentName_;
  std::shared_ptr<const LaunchFacts::ParentName> parentNameRead_;
  // The process the record was made of, held by a pidfd: where the known-process cache made
  // the record (counted among those it holds), or where a launch's event named it.
  std::shared_ptr<const platform::ProcessHandle> process_;
  bool countsHeld_ = false;
  std::mutex mutex_;
  std::optional<std::vector<zv::Certificate>> certificates_;
  std::optional<std::optional<std::string>> userName_;
  std::optional<std::optional<std::string>> userSid_;
  std::shared_ptr<QELProcInfo> parent_;
};

}  // namespace qel
