#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/config/names/Constants.h"
#include "base/config/settings/RawConfig.h"
#include "base/config/util/ObservableProperty.h"
#include "base/config/util/Uuid.h"
#include "base/server/catalogues/ClientItemType.h"
#include "base/server/records/ClientItemSummary.h"
#include "enforcement/policy/watch/QELFileWatcher.h"
#include "enforcement/policy/xpc/QELUtilityXPC.h"
#include "selfservice/core/state/CoreDaemonClient.h"
#include "selfservice/core/state/MainExecutor.h"

namespace wrenfield {

using Date = std::chrono::system_clock::time_point;

// What the application knows of the agent besides its configuration.
struct GeneralData {
  std::string currentUserName;
  std::string version;
  std::optional<std::string> computerName;
  std::optional<zv::Uuid> agentId;
  std::optional<std::string> baseUrl;  // the stored URL, never the override
  std::optional<std::string> installCode;
  std::optional<Date> lastUpdated;
  std::optional<std::int64_t> applicablePolicyCount;  // absent when the daemon did not answer

  friend bool operator==(const GeneralData&, const GeneralData&) = default;
};

// The just-in-time admin mode as the user application last pushed it.
struct JITModeStatus {
  qel::QELJITMode jitMode = qel::QELJITModeOff;
  std::optional<Date> expiryDate;
  std::optional<std::string> ritmNumber;  // the request number of a pending request

  friend bool operator==(const JITModeStatus&, const JITModeStatus&) = default;
};

// The summaries of each kind of client item. Both kinds of configuration policy are kept
// together under agentPolicy(applicationControlConfigPolicy) (that kind's first), which is
// absent when neither has any; agentPolicy(macAgentConfiguration) is never a key. Every other
// kind is present, with an empty list when it has none.
using ClientItemSummaries =
    std::unordered_map<zv::ClientItemType, std::vector<zv::ClientItemSummary>>;

// The facts of the process that every update reads afresh.
struct ProcessFacts {
  std::function<std::string()> userName;
  std::function<std::string()> version;
  std::function<std::optional<std::string>()> computerName;
  // This process's user, the running program's version and the host's computer name.
  static ProcessFacts system();
};

struct AgentInfoOptions {
  std::string configurationPath{zv::Constants::File::agentConfiguration};  // logical path
  qel::QELFileWatcher::Settings watcher = qel::QELFileWatcher::Settings::fromSettings();
  ProcessFacts facts = ProcessFacts::system();
};

// The agent's state as the screens see it, on the main executor. It follows the agent
// configuration file: each configuration read (the first one directly, each later one when the
// file watcher reports a change that is not an attribute change alone) sets, strictly in this
// order, agentConfiguration; generalData, with the core daemon's applicable policy count; and
// clientItemSummaries, from nine summary calls made at once, each on its own connection. Updates
// never overlap: a configuration read meanwhile waits in a slot of one, and a newer read
// replaces it there. A file that cannot be read, is cut short or has a member of the wrong type
// is skipped and the previous values stay. A daemon that cannot be reached gives no count and
// empty lists until the next change.
class AgentInfo : public std::enable_shared_from_this<AgentInfo> {
 public:
  static std::shared_ptr<AgentInfo> create(MainExecutor main, AgentInfoOptions options = {});
  ~AgentInfo();
  AgentInfo(const AgentInfo&) = delete;
  AgentInfo& operator=(const AgentInfo&) = delete;

  // Set on the main executor only, each as a whole value; observers run there.
  zv::ObservableProperty<GeneralData> generalData;
  zv::ObservableProperty<ClientItemSummaries> clientItemSummaries{ClientItemSummaries{}};
  zv::ObservableProperty<JITModeStatus> jitModeStatus{JITModeStatus{}};
  zv::ObservableProperty<std::optional<zv::RawConfig>> agentConfiguration{std::nullopt};

  // On the main executor. Starts following the file afresh (one direct read, a new watch);
  // a load already running is cancelled first.
  void load();
  // On the main executor. Stops following the file: the watch ends and no further read is
  // taken. An update under way finishes its steps.
  void cancelLoad();
  bool isLoading() const { return load_ != nullptr; }
  // Whether an update is under way (its steps not all done).
  bool isUpdating() const { return updating_; }

  const MainExecutor& mainExecutor() const { return main_; }

  struct Private {};
  AgentInfo(Private, MainExecutor main, AgentInfoOptions options);

 private:
  struct Load;
  // On the main executor: a configuration read by the load `generation`.
  void receive(std::uint64_t generation, zv::RawConfig config);
  void startNextUpdate();
  void update(zv::RawConfig config);
  void gatherSummaries();
  void finishUpdate();

  MainExecutor main_;
  AgentInfoOptions options_;
  CoreDaemonClient core_;
  std::shared_ptr<Load> load_;
  std::uint64_t generation_ = 0;
  std::optional<zv::RawConfig> waiting_;  // the slot of one
  bool updating_ = false;
};

// Reads the configuration for the application: nothing when the file cannot be read or
// decoded, or when a member has the wrong type.
std::optional<zv::RawConfig> readAgentConfiguration(const std::string& logicalPath);

// The nine kinds with the two kinds of configuration policy merged, as AgentInfo keeps them.
ClientItemSummaries mergeConfigurationPolicies(ClientItemSummaries summaries);

}  // namespace wrenfield
