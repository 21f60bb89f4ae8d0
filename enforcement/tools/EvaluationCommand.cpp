/*
 * Evaluates one process against the loaded policy set and prints the outcome. The set is loaded
 * first, then the services are registered in the shared container, so that whatever looks them up
 * during the evaluation finds the recording or neutral ones made here; the web client and the
 * mount manager are the real classes. After the evaluation the actions go to appliers that record
 * them, and the report is printed from the result and those records.
 */
#include "enforcement/tools/EvaluationCommand.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "enforcement/execution/web/QELWebClient.h"
#include "enforcement/policy/config/QELConfigurator.h"
#include "enforcement/policy/evaluation/QELPolicyEvaluator.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/records/SyntheticProcessIds.h"
#include "enforcement/policy/services/EvaluationServices.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "enforcement/policy/watch/QELMountManager.h"
#include "enforcement/tools/PolicySetLoad.h"
#include "enforcement/tools/StandInActionAppliers.h"

namespace qel {
namespace {

// The execution controller's part: nothing is held for a message, candidates are kept nowhere.
struct StandInExecutionController final : IExecutionControllerService {
  bool isAdvancedMessageActionTarget(const std::string&) override { return false; }
  void removeCandidateForMountPath(const std::string&) override {}
};

struct RecordingEventController final : IEventControllerService {
  void addFeedbackEventForPolicy(const std::string& policyId,
                                 const std::map<std::string, std::string>& hashes,
                                 const std::string& filePath, const std::string& userSid,
                                 const std::string&) override {
    std::lock_guard lock(mutex);
    // The hashes are reduced to their number and the last argument is left out, so a line reads
    // like "feedback event of policy P for /opt/a (user U, 2 hashes)".
    events.push_back(fmt::format("feedback event of policy {} for {} (user {}, {} hashes)",
                                 policyId, filePath, userSid, hashes.size()));
  }
  std::mutex mutex;
  std::vector<std::string> events;
};

// The same answer for every user keeps the evaluation independent of this machine's real group
// membership.
struct StandInJITManager final : IJITManagerService {
  std::int64_t adminGroupMembershipForUser(const std::string&) override { return 0; }
};

// Indexed directly by the pass number of an applied policy, which runs from 1 to 4; the empty
// first entry fills index 0. The index is not checked, so a new pass needs an entry here.
constexpr const char* kPassNames[] = {"", "process, stage 1", "parent, stage 1", "process, stage 2",
                                      "parent, stage 2"};

std::string statusName(std::int64_t status) {
  switch (status) {
    case QELPolicyEvaluationResult::kStatusEvaluated:
      return "evaluated";
    case QELPolicyEvaluationResult::kStatusNoPolicies:
      return "no policies loaded";
    case QELPolicyEvaluationResult::kStatusException:
      return "stopped on an exception";
    // Any status without a case of its own is reported as an ignored process, so a new status
    // constant needs its own case to be told apart.
    default:
      return "process ignored";
  }
}

// What the kernel is told, as an administrator reads it.
std::string responseName(std::int32_t response) {
  switch (response) {
    case QELPolicyEvaluationResult::kAllow:
      return "allowed by policy";
    case QELPolicyEvaluationResult::kDeny:
      return "denied by policy";
    case QELPolicyEvaluationResult::kNoPolicy:
      return "allowed: no policy decides";
    default:
      return "unknown";
  }
}

// Makes the record in one of two ways: from a running process when a pid is given, otherwise for a
// launch that has not happened, under a synthetic id. In the second way the user, group and
// command line are filled in here, as no process exists to read them from. Null is passed on when
// no record can be made.
std::shared_ptr<QELProcInfo> processFor(const EvaluationRequest& request) {
  if (request.pid) {
    auto record =
        QELProcInfo::initWithProcessId(*request.pid, request.parentPid.value_or(-1), request.path);
    // The parent named in the request wins over whatever the record was given when it was made.
    if (record && request.parentPid) record->ppid = *request.parentPid;
    return record;
  }
  auto record = QELProcInfo::initWithProcessId(
      kSyntheticProcessId, request.parentPid.value_or(static_cast<int>(::getppid())), request.path);
  if (!record) return record;
  record->uid = request.uid.value_or(::getuid());
  // User 0 goes with group 0; any other user gets the group of the caller.
  record->gid = record->uid == 0 ? 0 : ::getgid();
  // The program's path comes first, as in a real argument vector. For /bin/ls with the arguments
  // -l and /tmp, the joined line below is "/bin/ls -l /tmp", without quoting.
  record->CommandlineArray = {record->fileInfo->path()};
  record->CommandlineArray.insert(record->CommandlineArray.end(), request.arguments.begin(),
                                  request.arguments.end());
  record->Commandline = fmt::format("{}", fmt::join(record->CommandlineArray, " "));
  record->setParentName(std::filesystem::path(record->fileInfo->path()).filename().string());
  return record;
}

}  // namespace

int runEvaluation(QELConfigurator& configurator, const EvaluationRequest& request) {
  if (const auto failure = loadPolicySet(configurator)) {
    std::fprintf(stderr, "qelpolicy: %s\n", failure->c_str());
    return 1;
  }
  const auto events = std::make_shared<RecordingEventController>();
  ServiceContainer::registerService<IExecutionControllerService>(
      std::make_shared<StandInExecutionController>());
  ServiceContainer::registerService<IEventControllerService>(events);
  ServiceContainer::registerService<IJITManagerService>(std::make_shared<StandInJITManager>());
  ServiceContainer::registerService<IWebClient>(std::make_shared<QELWebClient>());
  const auto mounts = QELMountManager::create(platform::makeSystemVolumeService());
  ServiceContainer::registerService<QELMountManager>(mounts);
  StandInActionAppliers::registerAll();

  auto process = processFor(request);
  if (!process) {
    std::fprintf(stderr, "qelpolicy: no process record could be made (the log says why)\n");
    return 1;
  }
  // A launch already got its user in processFor; for a running process the requested user replaces
  // the recorded one here, before the evaluation reads it.
  if (request.uid && request.pid) process->uid = *request.uid;

  const QELPolicyEvaluator evaluator(configurator.currentConfig());
  auto result = evaluator.evaluatePoliciesForProc(*process);
  // No result at all is reported with the exception status, and no action is applied.
  if (!result) {
    fmt::print("status: {} ({})\nresponse: none\n", QELPolicyEvaluationResult::kStatusException,
               statusName(QELPolicyEvaluationResult::kStatusException));
    return 1;
  }
  // The execution controller applies the actions in order, after the evaluation.
  for (const auto& entry : result->getActions()) {
    // The applier is found by the action's dynamic type, since typeid looks through the reference.
    // An action without an applier, or whose applier declines, is passed over here but still
    // listed under "actions" below.
    const auto applier = ServiceContainer::getServiceTypeWithKey<IActionApplier>(
        IActionApplier::kServiceTypeKey, typeid(*entry.action));
    if (applier && applier->canApply())
      applier->applyActionToProcess(*entry.action, *entry.policy, *process, *result);
  }

  fmt::print("process: {} ({}), parent {}, user {}\n", process->pid, process->fileInfo->path(),
             process->ppid, process->uid);
  fmt::print("status: {} ({})\n", result->statusCode, statusName(result->statusCode));
  fmt::print("response: {} ({})\n", result->getKernelResponse(),
             responseName(result->getKernelResponse()));
  fmt::print("policies applied:\n");
  for (const auto& applied : result->appliedPolicies())
    fmt::print("  pass {} ({}): {} ({}), priority {}\n", applied.pass, kPassNames[applied.pass],
               applied.policy->ItemId, applied.policy->Name.value_or(""), applied.policy->Priority);
  fmt::print("actions:\n");
  for (const auto& entry : result->getActions())
    fmt::print("  {} ({}) of policy {}\n", entry.action->ItemId,
               entry.action->contractType().typeName(), entry.policy->ItemId);
  fmt::print("applied:\n");
  for (const auto& line : StandInActionAppliers::applied()) fmt::print("  {}\n", line);
  fmt::print("events:\n");
  for (const auto& line : events->events) fmt::print("  {}\n", line);
  // The exit status tells whether the evaluation worked, not what it decided; allow or deny is
  // told by the response line.
  return result->wasSuccessful() ? 0 : 1;
}

}  // namespace qel
