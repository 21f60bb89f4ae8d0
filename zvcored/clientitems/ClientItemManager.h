#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/config/settings/AgentConfiguration.h"
#include "base/contracts/policies/ApplicationControlConfigPolicyContract.h"
#include "base/contracts/policies/ApplicationControlPolicyContract.h"
#include "base/contracts/policies/MacAgentConfigurationContract.h"
#include "base/contracts/policies/RemoteScheduledClientCommandContract.h"
#include "base/server/records/ClientItemSummary.h"
#include "base/server/signing/XmlSecTool.h"
#include "base/triggers/RepeatingTimer.h"
#include "platform/filewatch/PathWatcher.h"
#include "platform/log/Logger.h"
#include "zvcored/clientitems/ClientItem2.h"
#include "zvcored/clientitems/ClientItemDatabase.h"
#include "zvcored/clientitems/ClientItemDatabaseRebuild.h"
#include "zvcored/clientitems/ClientItemDigest.h"
#include "zvcored/clientitems/ClientItemManagerError.h"
#include "zvcored/clientitems/ClientItemResolving.h"
#include "zvcored/clientitems/ConfigurationPolicySteps.h"
#include "zvcored/clientitems/PolicyHandOverSteps.h"
#include "zvcored/clientitems/PolicyStore.h"
#include "zvcored/clientitems/ScheduleUpdating.h"
#include "zvcored/clientitems/ServiceAccountProvisioning.h"
#include "zvcored/clientitems/StoredItemResolver.h"
#include "zvcored/core/EventProcessor.h"
#include "zvcored/server/CoreClientRequesting.h"

namespace zv {

// The client item store of the core daemon: owns the client item database of the configured
// server, keeps it in step with the server by digest, accepts only items whose own XML carries
// the server's signature, fetches again a stored item of any kind whose copy was damaged here
// (looked for when a store is opened and at each cycle; asked for at the next fetch that
// reaches the server, and at once by the cycle), and turns the enabled agent policies into
// effective settings on its policy cycle. All state lives on one strand: every entry point runs
// there, one at a time, and a caller on another thread waits for its answer. A caller that must
// never be held (a service thread) hands its work to the strand with `enqueue` instead, and
// answers from there; only the open database is handed out without the strand.
//
// The cycle reads the enabled policies in the order they were first stored and post-processes
// them in four steps: configuration policies, agent-configuration policies
// (ConfigurationPolicySteps), scheduled commands and application-control policies
// (PolicyHandOverSteps); a step that fails ends the cycle.
class ClientItemManager final : public ClientItemResolving,
                                public std::enable_shared_from_this<ClientItemManager>,
                                private PolicyStore {
 public:
  template <typename T>
  using Result = std::expected<T, ClientItemManagerError>;
  using Summaries = std::map<Uuid, ClientItemSummary>;
  // Resolves referenced ids from the open database while contracts are built.
  using Resolver = StoredItemResolver;

  struct Options {
    ClientItemDatabase::Options database;
    XmlSecTool::Options xmlSecTool;
  };

  // The components the policy cycle hands its results to.
  struct Neighbours {
    std::shared_ptr<EventProcessor> eventProcessor;
    std::shared_ptr<ScheduleUpdating> taskManager;
    std::shared_ptr<ServiceAccountProvisioning> serviceAccount;
  };

  struct JitAdminPolicyInfo {
    Uuid policyId;
    bool sendEvent = false;
    std::string actionXml;
  };

  // The policy cycle's intervals: a minute until policies are stored, a week once they were
  // processed, a minute while an item an enabled policy (or a new version held beside a stored
  // one) names could not be fetched or was left out of the server's answer, and at once after
  // every update of changed items, after the first policies of a new store arrived, after a
  // registration changed the policies in force, and at a start that finds the store's enabled
  // policies and the configuration's list apart or whose policies wait for an item.
  static constexpr std::chrono::duration<double> kNoPoliciesInterval{60};
  static constexpr std::chrono::duration<double> kPoliciesProcessedInterval{604800};
  static constexpr std::chrono::duration<double> kRunNowInterval{0.1};
  // A timing-settings key that shortens the first wait and the wait while no policy is stored.
  static constexpr std::string_view kIntervalSetting = "clientItemPolicyInterval";
  // Timing settings of the watch on the open store's path: how often it looks while nothing is
  // at the path, and how long a burst of changes may settle before it looks.
  static constexpr std::string_view kWatchRetrySetting = "clientItemDatabaseWatchRetryInterval";
  static constexpr std::string_view kWatchPauseSetting = "clientItemDatabaseWatchPause";
  // The shortest time between two looks at the stored items that changes to the store's file
  // ask for: the daemon's own writes change it too.
  static constexpr std::chrono::seconds kRowCheckSpacing{5};

  static std::shared_ptr<ClientItemManager> make(std::shared_ptr<AgentConfiguration> configuration,
                                                 Neighbours neighbours,
                                                 CoreClientRequestMaker clientRequestMaker,
                                                 asio::any_io_executor executor,
                                                 Options options = {});
  ClientItemManager(const ClientItemManager&) = delete;
  ClientItemManager& operator=(const ClientItemManager&) = delete;

  // Installs the policy cycle on the timer and resumes it: first run one interval later, or at
  // once when the enabled policies of the store and the configuration's list of them differ, or
  // when a held new version or an enabled policy waits for an item (each held version kept
  // across the start is named in one line, with the items it waits for).
  void start();
  // Runs `work` on the strand after what is queued there, without waiting for it; the entry
  // points it calls run at once.
  void enqueue(std::function<void()> work);
  // Opens the database the configuration names when it is not the open one; a failure is
  // logged, the database that was open stays in use, and false is returned (true: the
  // configured database is the open one). A rebuild that a kill cut short is
  // finished first. A file that cannot be opened (but for another process's lock), or
  // something other than a file at the path, is set aside and replaced by a new database with
  // every row that could still be read of it; after every rebuild the configuration is saved
  // (the enforcement family rereads the store when it changes) and the store is synchronised
  // with the server in full (again at each tick until that worked). When another store than
  // the open one, or a new one, is opened (a registration that brought a new platform id), the
  // policy cycle runs as soon as the applicable policies have been reconciled into it, to fetch
  // what they name.
  //
  // The open store is watched: when its path no longer leads to it (deleted, replaced) or its
  // file is damaged while in use, it is rebuilt then, from the connection still open when the
  // file is gone. Another process's lock (a busy error) is waited out, never taken for damage.
  // A change to a file that is still sound has its items looked at as at opening (no sooner
  // than kRowCheckSpacing after the last look), and items newly found damaged are fetched
  // at once.
  bool updateDatabaseIfNeeded();
  // One run of the policy cycle (the timer's work).
  Result<void> processApplicablePolicies();

  // --- queries
  // The open database, or none; its operations may be called from any thread. Never waits for
  // the strand, so a synchronisation under way does not hold up a password or secret read.
  std::shared_ptr<ClientItemDatabase> clientItemDatabase();
  Result<std::vector<ClientItemSummary>> clientItemSummaries(const Uuid& type,
                                                             const std::optional<Uuid>& subtype);
  Result<std::int64_t> applicablePolicyCount();
  Result<std::optional<JitAdminPolicyInfo>> jitAdminPolicyInfo();
  // The stored item, fetched from the server first when it is not stored.
  Result<std::optional<ClientItem>> getItem(const Uuid& id) override;
  // Fetches the item from the server (adding it even when it was not known) and returns what
  // is stored afterwards.
  Result<std::optional<ClientItem>> updateItem(const Uuid& id);
  Result<void> clearAdminPrivilegeRequest();

  // --- synchronisation by digest
  // The server's applicable policies, stored and enabled exactly; saves the configuration.
  Result<Summaries> updateApplicablePolicies();
  // Refreshes stored items (of one type, or all) whose digest changed since the newest stored
  // item that is not a policy; then runs the policy cycle at once.
  Result<Summaries> updateClientItems(const std::optional<Uuid>& category);
  // Asks again for the ids recorded as wanted.
  Result<Summaries> updateUnknownClientItems();
  // When an answer of the server came, as its receiver saw it arrive.
  using AnswerTime = std::chrono::steady_clock::time_point;
  // Reconciles the stored policies with these applicable-policy digests, as a registration's
  // reply that came at `answered` lists them; when that adds, replaces or removes a policy, or
  // changes which are enabled, the policy cycle runs at once. An answer older than the
  // applicable policies applied to the open store since (a synchronisation queued before the
  // pass ran first) is not applied: nothing, with one line.
  Result<std::optional<Summaries>> processApplicableDigests(
      const std::vector<ClientItemDigest>& digests, AnswerTime answered);

  std::chrono::duration<double> timerInterval();

 private:
  // What the signature check decided about one item from the server.
  enum class Verification {
    verified,
    refused,     // the item does not carry a valid server signature: it is not accepted
    notChecked,  // the check could not be made here: nothing is decided about the item
  };

  ClientItemManager(std::shared_ptr<AgentConfiguration> configuration, Neighbours neighbours,
                    CoreClientRequestMaker clientRequestMaker, asio::any_io_executor executor,
                    Options options);

  // Runs `work` on the strand and waits for it; on the strand already, runs it directly.
  template <typename Work>
  auto onStrand(Work work) -> decltype(work()) {
    if (strand_.running_in_this_thread()) return work();
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto answer = task.get_future();
    asio::post(strand_, std::move(task));
    return answer.get();
  }

  void tick();
  bool firstCycleDueAtStart();
  bool storeAndConfigurationDisagree();
  Result<void> processApplicablePoliciesNow();
  Result<void> processEnabledPolicies();
  bool updateDatabaseNow();
  // Why a store was rebuilt, for its log line.
  enum class RebuildCause { unreadable, notAFile, emptied, interrupted, damagedInUse, goneInUse };
  static bool emptiedStore(const std::filesystem::path& file);
  std::unique_ptr<ClientItemDatabase> openStore(const std::filesystem::path& file);
  std::unique_ptr<ClientItemDatabase> rebuilt(
      const std::filesystem::path& file,
      std::expected<ClientItemDatabaseRebuild::Rebuilt, ClientItemDatabaseRebuild::Failure> result,
      RebuildCause cause);
  void adoptDatabase(std::unique_ptr<ClientItemDatabase> database);
  // Asks for a look at the open store on the strand (one at a time: requests meanwhile are
  // answered by the look to come).
  std::function<void()> checkRequester();
  void requestCheck();
  void checkOpenDatabase();
  // Looks at the stored items now, or once kRowCheckSpacing after the last look (one look
  // pending at a time); items newly found damaged are fetched at once.
  void checkItemsSoon();
  void checkItems();
  // Looks at every stored item, of every kind: one whose XML does not make a contract has its
  // signature checked. A copy damaged here loses its hash (a synchronisation by digest takes it
  // for changed) and is noted, so that the next fetch that reaches the server asks for it too;
  // one the server sent so stays.
  void findDamagedItems();
  std::optional<bool> isDamagedHere(const ClientItem& item);
  // Asks the server for the damaged items now (a fetch of nothing else).
  void fetchDamagedItems();
  // Runs synchroniseInFullIfDue as the strand's next work, and at each tick until it worked.
  void scheduleFullSynchronisation();
  void synchroniseInFullIfDue();
  Result<std::int64_t> applicablePolicyCountNow();
  Result<std::optional<ClientItem>> updateItemNow(const Uuid& id);
  Result<void> clearAdminPrivilegeRequestNow();
  // What a reconciliation of the applicable policies did: its summaries, and whether it added,
  // replaced or removed a policy or changed which are enabled.
  struct Reconciled {
    Summaries summaries;
    bool changedInForce = false;
  };
  Result<Reconciled> processApplicableDigestsNow(const std::vector<ClientItemDigest>& digests);
  enum class Digests { changedSinceNewest, all };
  Result<Summaries> updateClientItemsNow(const std::optional<Uuid>& category, Digests digests);
  Result<Summaries> processClientItemDigests(const std::vector<ClientItemDigest>& digests,
                                             const std::vector<ClientItem>& clientItems,
                                             bool allowAddAndRemove);
  Summaries updateClientItems(const std::vector<Uuid>& ids, bool allowAdd,
                              bool allowAddFromUnknown);
  std::optional<std::vector<ClientItem2>> requestClientItems(const std::vector<Uuid>& ids);
  Verification isValid(const ClientItem2& item);
  // The item's summary, or none when its new version was held beside the stored one.
  Result<std::optional<ClientItemSummary>> processUpdatedItemFromServer(
      const ClientItem2& clientItem2, bool allowAdd, bool allowAddFromUnknown);

  // New versions that name items not stored. A stored item whose version builds whole keeps it
  // until every item its new version names is stored: the enforcement family, starting, has only
  // the store, and a version it cannot build would leave out all the policy denies. The new
  // version is held beside it and put in its place in one step once those items are there.
  //
  // The ids the contract of `xml` names, through the items it names, that are not stored (or
  // given in `instead`, by id, in place of their stored rows); none when `xml` makes no contract.
  std::optional<std::vector<Uuid>> absentReferences(const std::string& xml,
                                                    const std::map<Uuid, std::string>& instead);
  // Each held version and what it waits for.
  std::vector<std::pair<Uuid, std::vector<Uuid>>> heldVersionWaits();
  // Puts in place every held version whose named items are all stored now.
  void putHeldVersionsInPlace();
  // Fetches what the held versions wait for (and what those items name, in turn); returns what
  // they still wait for.
  std::vector<Uuid> fetchForHeldVersions();
  // Whether a held version, or an enabled policy, waits for an item at the start.
  bool waitsForItemsAtStart();
  void setLastUpdateTime(const Summaries& summaries);

  // What the policy cycle's steps use of the store.
  std::shared_ptr<ClientItemDatabase> openDatabase() override { return clientItemDatabase_; }
  std::vector<Uuid> fetchItems(const std::vector<Uuid>& ids) override;

  std::string configurationFile() const;

  platform::Logger log_;
  asio::strand<asio::any_io_executor> strand_;
  // Changed on the strand only, under the mutex; read there without it, elsewhere with it.
  std::shared_ptr<ClientItemDatabase> clientItemDatabase_;
  std::mutex databaseMutex_;
  // Set when an unreadable database was replaced, until the server has been asked for
  // everything (on the strand only).
  bool fullSynchronisationDue_ = false;
  // Stored items found damaged here, until a fetch that reached the server replaced or removed
  // them; stored copies that make no contract but carry the server's signature as they are, so
  // that each is checked once (both of the open store, on the strand only).
  std::set<Uuid> damagedItems_;
  // Ids that the server's last answer asking for them left out (on the strand only).
  std::set<Uuid> notFound_;
  std::map<Uuid, std::string> unreadableAsSent_;
  // When the stored items were last looked at, and whether a look is pending on the timer
  // (on the strand only).
  std::chrono::steady_clock::time_point lastItemCheck_{};
  bool itemCheckPending_ = false;
  // When the answer about what applies last applied to the open store came: an older one that
  // waited for the strand meanwhile is not applied over it (on the strand only).
  std::optional<AnswerTime> applicableAnswerApplied_;
  // Set when another or a new store was opened, until a policy cycle found policies in it: the
  // next reconciliation of the applicable policies runs the cycle at once (on the strand only).
  bool newStoreToFill_ = false;
  // Watches the open store's path; replaced with the store (on the strand only).
  std::unique_ptr<platform::PathWatcher> storeWatcher_;
  // A look at the open store is posted and not yet begun.
  std::atomic<bool> checkPosted_ = false;
  RepeatingTimer timer_;
  // Runs a pending look at the stored items; suspended otherwise.
  RepeatingTimer itemCheckTimer_;
  std::shared_ptr<AgentConfiguration> agentConfiguration_;
  CoreClientRequestMaker clientRequestMaker_;
  std::unique_ptr<XmlSecTool> xmlSecTool_;
  Options options_;
  ConfigurationPolicySteps configurationSteps_;
  PolicyHandOverSteps handOverSteps_;
};

}  // namespace zv
