#include "zvcored/clientitems/ClientItemManager.h"

#include <date/date.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/config/names/Constants.h"
#include "base/config/settings/TimingSettings.h"
#include "base/contracts/model/ReferenceTrackingResolver.h"
#include "base/contracts/model/XmlBasedContractFactory.h"
#include "base/server/catalogues/AgentPolicyType.h"
#include "base/server/catalogues/ClientItemType.h"
#include "platform/root/SystemRoot.h"
#include "zvcored/clientitems/ClientItemDatabaseRebuild.h"
#include "zvcored/clientitems/StoredItemSummary.h"
#include "zvcored/clientitems/UuidListText.h"

namespace zv {
namespace {

using Status = ClientItemSummary::Status;

Uuid agentPolicyType() { return ClientItemType::agentPolicy().id(); }

std::string idText(const Uuid& id) { return id.uuidString(); }

std::string_view statusName(Status status) {
  switch (status) {
    case Status::UpToDate:
      return "upToDate";
    case Status::Added:
      return "added";
    case Status::Updated:
      return "updated";
    case Status::Removed:
      return "removed";
    case Status::NotAdded:
      return "notAdded";
    case Status::NotFound:
      return "notFound";
    case Status::Summary:
      return "summary";
  }
  return "unknown";
}

ClientItemSummary::Date now() { return std::chrono::system_clock::now(); }

// The platform's distant past, for digests that were not added.
ClientItemSummary::Date distantPast() {
  return ClientItemSummary::Date(std::chrono::seconds(-62135769600));
}

ClientItemSummary unknownSummary(const Uuid& id, ClientItemSummary::Date date, Status status) {
  return ClientItemSummary(id, "Unknown", date, status);
}

ClientItemManagerError contractError(const XmlBasedContractError& error) {
  return {ClientItemManagerError::Code::contractUnreadable, error.description()};
}

}  // namespace

std::shared_ptr<ClientItemManager> ClientItemManager::make(
    std::shared_ptr<AgentConfiguration> configuration, Neighbours neighbours,
    CoreClientRequestMaker clientRequestMaker, asio::any_io_executor executor, Options options) {
  return std::shared_ptr<ClientItemManager>(
      new ClientItemManager(std::move(configuration), std::move(neighbours),
                            std::move(clientRequestMaker), std::move(executor), options));
}

ClientItemManager::ClientItemManager(std::shared_ptr<AgentConfiguration> configuration,
                                     Neighbours neighbours,
                                     CoreClientRequestMaker clientRequestMaker,
                                     asio::any_io_executor executor, Options options)
    : log_(std::string(Constants::ZVCore::bundleID), "clientitemmanager"),
      strand_(asio::make_strand(std::move(executor))),
      timer_(strand_, TimingSettings::seconds(kIntervalSetting, kNoPoliciesInterval)),
      itemCheckTimer_(strand_, kRowCheckSpacing),
      agentConfiguration_(std::move(configuration)),
      clientRequestMaker_(std::move(clientRequestMaker)),
      options_(options),
      configurationSteps_(agentConfiguration_, std::move(neighbours.eventProcessor),
                          std::move(neighbours.serviceAccount), log_),
      handOverSteps_(*this, std::move(neighbours.taskManager), log_) {
  // Without the tool no item can be checked; the verification reports it when it needs it.
  if (auto tool = XmlSecTool::create(*agentConfiguration_, options_.xmlSecTool))
    xmlSecTool_ = std::move(*tool);
}

std::string ClientItemManager::configurationFile() const {
  return std::string(Constants::File::agentConfiguration);
}

// --- start and the policy cycle

void ClientItemManager::start() {
  onStrand([this] {
    timer_.setEventHandler([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->tick();
    });
    if (firstCycleDueAtStart()) timer_.setTimeInterval(kRunNowInterval);
    timer_.resume();
  });
}

// The enforcement family follows the configuration's list of enabled policies, which only the
// cycle writes: a stop between a pass that changed which policies are in force and that cycle
// leaves the list behind the store, and a registration after the start finds nothing changed.
// Such a start runs the first cycle at once rather than an interval later, as does one whose
// policies wait for an item: the cycle asks for it.
bool ClientItemManager::firstCycleDueAtStart() {
  if (!agentConfiguration_->platformId() || !clientItemDatabase_) return false;
  const bool waits = waitsForItemsAtStart();
  if (!storeAndConfigurationDisagree()) return waits;
  log_.info(
      "The enabled policies of the client item database and of the configuration differ; the "
      "policy cycle runs now.");
  return true;
}

// Whether the policies the configuration lists (the enabled ones of the kinds the cycle lists
// there) differ from those the store has enabled; a store that cannot be read counts as
// differing, and the cycle reports why.
bool ClientItemManager::storeAndConfigurationDisagree() {
  auto enabled = clientItemDatabase_->clientItems(agentPolicyType(), true);
  if (!enabled) return true;
  const std::set<Uuid> listedKinds = {
      AgentPolicyType(AgentPolicyType::Kind::ApplicationControlPolicy).id(),
      AgentPolicyType(AgentPolicyType::Kind::ApplicationControlConfigPolicy).id()};
  std::set<Uuid> inStore;
  for (const auto& item : *enabled)
    if (item.subtypeId && listedKinds.contains(*item.subtypeId)) inStore.insert(item.itemId);
  const auto listed = agentConfiguration_->enabledPolicies();
  return inStore != std::set<Uuid>(listed.begin(), listed.end());
}

void ClientItemManager::enqueue(std::function<void()> work) {
  asio::post(strand_, [self = shared_from_this(), work = std::move(work)] { work(); });
}

void ClientItemManager::tick() {
  synchroniseInFullIfDue();
  log_.info("Attempting to process the applicable policies...");
  if (auto processed = processApplicablePoliciesNow(); !processed)
    log_.error("Failed to process applicable policies: {}", processed.error().description());
}

std::chrono::duration<double> ClientItemManager::timerInterval() {
  return onStrand([this] { return timer_.timeInterval(); });
}

ClientItemManager::Result<void> ClientItemManager::processApplicablePolicies() {
  return onStrand([this] { return processApplicablePoliciesNow(); });
}

ClientItemManager::Result<void> ClientItemManager::processApplicablePoliciesNow() {
  auto processed = processEnabledPolicies();
  // Another process held the store: the next tick comes soon rather than a week later.
  if (!processed && processed.error().databaseBusy)
    timer_.setTimeInterval(TimingSettings::seconds(kIntervalSetting, kNoPoliciesInterval));
  return processed;
}

ClientItemManager::Result<void> ClientItemManager::processEnabledPolicies() {
  if (!agentConfiguration_->platformId()) return {};
  // The enforcement family builds the policies from these rows with every item they name: a
  // damaged one, of whatever kind, is fetched before the policies are read.
  findDamagedItems();
  fetchDamagedItems();
  const auto awaited = fetchForHeldVersions();
  std::vector<ClientItem> items;
  if (clientItemDatabase_) {
    auto enabled = clientItemDatabase_->clientItems(agentPolicyType(), true);
    if (!enabled) return std::unexpected(ClientItemManagerError::database(enabled.error()));
    items = std::move(*enabled);
  }
  if (items.empty()) {
    timer_.setTimeInterval(TimingSettings::seconds(kIntervalSetting, kNoPoliciesInterval));
    log_.info("No policies, will re-check in one minute.");
    return {};
  }
  newStoreToFill_ = false;
  timer_.setTimeInterval(kPoliciesProcessedInterval);
  log_.info("Processing updated policies.");

  std::vector<std::shared_ptr<const ApplicationControlConfigPolicyContract>> configurations;
  std::vector<std::shared_ptr<const ApplicationControlPolicyContract>> applicationControl;
  std::vector<std::shared_ptr<const RemoteScheduledClientCommandContract>> scheduled;
  std::vector<std::shared_ptr<const MacAgentConfigurationContract>> agentConfigurations;
  for (const auto& item : items) {
    if (!item.xml) {
      log_.error("Contract for client item {} has invalid XML.", idText(item.itemId));
      continue;
    }
    auto contract = XmlBasedContractFactory::shared().makeContract(*item.xml);
    if (!contract) {
      log_.error("Failed to deserialize contract for client item {}: {}", idText(item.itemId),
                 contract.error().description());
      continue;
    }
    if (auto policy =
            std::dynamic_pointer_cast<const ApplicationControlConfigPolicyContract>(*contract))
      configurations.push_back(policy);
    else if (auto policy =
                 std::dynamic_pointer_cast<const ApplicationControlPolicyContract>(*contract))
      applicationControl.push_back(policy);
    else if (auto policy =
                 std::dynamic_pointer_cast<const RemoteScheduledClientCommandContract>(*contract))
      scheduled.push_back(policy);
    else if (auto policy =
                 std::dynamic_pointer_cast<const MacAgentConfigurationContract>(*contract))
      agentConfigurations.push_back(policy);
  }

  if (auto chosen = configurationSteps_.processConfigurationPolicies(configurations); !chosen)
    return std::unexpected(chosen.error());
  if (auto done = configurationSteps_.processMacAgentConfigurationPolicies(agentConfigurations);
      !done)
    return done;
  if (auto done = handOverSteps_.processScheduledPolicies(scheduled); !done) return done;
  const auto unfetched = handOverSteps_.processApplicationControlPolicies(applicationControl);
  if (!unfetched) return std::unexpected(unfetched.error());

  std::vector<Uuid> enabledPolicies;
  for (const auto& policy : configurations) enabledPolicies.push_back(policy->itemId());
  for (const auto& policy : applicationControl) enabledPolicies.push_back(policy->itemId());
  // A listed policy whose stored copy waits to be fetched again stays listed: the enforcement
  // family then keeps the set it has until the row is put right, rather than enforcing less.
  for (const auto& id : agentConfiguration_->enabledPolicies())
    if (damagedItems_.contains(id) &&
        std::ranges::find(enabledPolicies, id) == enabledPolicies.end())
      enabledPolicies.push_back(id);
  agentConfiguration_->updateEnabledPolicies(std::move(enabledPolicies));
  if (auto saved = agentConfiguration_->save(configurationFile()); !saved)
    return std::unexpected(ClientItemManagerError{
        ClientItemManagerError::Code::configurationNotSaved, saved.error().message()});
  // The server was not reached for a damaged item, or for an item that an enabled policy or a
  // held new version names and the enforcement family cannot build it without, or it left the
  // item out of its answer: the next cycle, which asks again, comes soon, not a week later.
  std::vector<Uuid> unanswered;
  std::vector<Uuid> notFound;
  for (const auto* ids : {&awaited, &*unfetched})
    for (const auto& id : *ids) {
      auto& list = notFound_.contains(id) ? notFound : unanswered;
      if (std::ranges::find(list, id) == list.end()) list.push_back(id);
    }
  const auto soon = TimingSettings::seconds(kIntervalSetting, kNoPoliciesInterval);
  if (!unanswered.empty())
    log_.error(
        "Client items {} that the enabled policies name could not be fetched; the policy cycle "
        "asks for them again in {} s.",
        uuidListText(unanswered), soon.count());
  if (!notFound.empty())
    log_.error(
        "Client items {} that the enabled policies name were not found on the server; the "
        "versions in force stay, and the policy cycle asks for them again in {} s.",
        uuidListText(notFound), soon.count());
  if (!damagedItems_.empty() || !unanswered.empty() || !notFound.empty())
    timer_.setTimeInterval(soon);
  return {};
}

// An item the server left out of its answer is not stored either: it is asked for again too.
std::vector<Uuid> ClientItemManager::fetchItems(const std::vector<Uuid>& ids) {
  const auto fetched = updateClientItems(ids, true, true);
  std::vector<Uuid> unanswered;
  for (const auto& id : ids) {
    const auto summary = fetched.find(id);
    if (summary == fetched.end() || summary->second.status() == Status::NotFound)
      unanswered.push_back(id);
  }
  return unanswered;
}

std::optional<std::vector<Uuid>> ClientItemManager::absentReferences(
    const std::string& xml, const std::map<Uuid, std::string>& instead) {
  std::vector<Uuid> absent;
  const auto lookup = [&](const Uuid& id) -> std::optional<std::string> {
    if (const auto given = instead.find(id); given != instead.end()) return given->second;
    if (clientItemDatabase_)
      if (auto stored = clientItemDatabase_->clientItem(id); stored && *stored && (*stored)->xml)
        return std::move((*stored)->xml);
    if (std::ranges::find(absent, id) == absent.end()) absent.push_back(id);
    return std::nullopt;
  };
  // Only absence counts here; an item that is stored and does not build is another matter.
  ReferenceTrackingResolver::Options options;
  options.buildFailed = [](const Uuid&, const XmlBasedContractError&) {};
  options.refused = [](const Uuid&, const std::string&) {};
  const auto resolver = std::make_shared<const ReferenceTrackingResolver>(
      lookup, std::string(StoredItemResolver::kTypeName), std::move(options));
  // Filters resolve what they name as they are built; a policy's items are resolved here.
  const auto contract = XmlBasedContractFactory(std::nullopt, resolver).makeContract(xml);
  if (!contract) return std::nullopt;
  if (const auto policy =
          std::dynamic_pointer_cast<const ApplicationControlPolicyContract>(*contract))
    for (const auto* ids : {&policy->applicationActionIds(), &policy->childApplicationActionIds(),
                            &policy->mandatoryFilterIds(), &policy->negativeFilterIds(),
                            &policy->positiveFilterIds()})
      for (const auto& id : *ids) (void)resolver->resolve(id);
  return absent;
}

std::vector<std::pair<Uuid, std::vector<Uuid>>> ClientItemManager::heldVersionWaits() {
  std::vector<std::pair<Uuid, std::vector<Uuid>>> waits;
  if (!clientItemDatabase_) return waits;
  auto held = clientItemDatabase_->heldVersions();
  if (!held) {
    log_.error("Failed to read the held versions of client items: {}", held.error().description());
    return waits;
  }
  for (const auto& version : *held)
    if (version.xml)
      waits.emplace_back(version.itemId,
                         absentReferences(*version.xml, {}).value_or(std::vector<Uuid>{}));
  return waits;
}

// Versions that wait for each other's items go in together: each is looked at with the others
// already taken in its place.
void ClientItemManager::putHeldVersionsInPlace() {
  if (!clientItemDatabase_) return;
  auto held = clientItemDatabase_->heldVersions();
  if (!held || held->empty()) return;
  std::map<Uuid, std::string> instead;
  std::vector<ClientItem> ready;
  for (bool more = true; more;) {
    more = false;
    for (const auto& version : *held) {
      if (!version.xml || instead.contains(version.itemId)) continue;
      if (const auto absent = absentReferences(*version.xml, instead); absent && !absent->empty())
        continue;
      instead.emplace(version.itemId, *version.xml);
      ready.push_back(version);
      more = true;
    }
  }
  if (ready.empty()) return;
  if (auto put = clientItemDatabase_->putHeldVersionsInPlace(ready); !put) {
    log_.error("Failed to put the new versions of client items in place: {}",
               put.error().description());
    return;
  }
  for (const auto& version : ready)
    log_.info(
        "The new version of client item {} took the place of the one stored before: every client "
        "item it names is stored.",
        idText(version.itemId));
}

std::vector<Uuid> ClientItemManager::fetchForHeldVersions() {
  std::set<Uuid> asked;
  for (;;) {
    std::vector<Uuid> awaited;
    for (const auto& [version, absent] : heldVersionWaits())
      for (const auto& id : absent)
        if (std::ranges::find(awaited, id) == awaited.end()) awaited.push_back(id);
    std::vector<Uuid> toAsk;
    for (const auto& id : awaited)
      if (asked.insert(id).second) toAsk.push_back(id);
    if (toAsk.empty()) return awaited;
    (void)fetchItems(toAsk);
  }
}

bool ClientItemManager::waitsForItemsAtStart() {
  if (!clientItemDatabase_ || !agentConfiguration_->platformId()) return false;
  bool waits = false;
  for (const auto& [version, absent] : heldVersionWaits()) {
    if (absent.empty()) continue;
    waits = true;
    log_.notice(
        "Client item {} keeps the version stored before across this start: its new version waits "
        "for client items {} it names.",
        idText(version), uuidListText(absent));
  }
  if (waits) return true;
  auto enabled = clientItemDatabase_->clientItems(agentPolicyType(), true);
  if (!enabled) return false;
  return std::ranges::any_of(*enabled, [&](const ClientItem& policy) {
    if (!policy.xml) return false;
    const auto absent = absentReferences(*policy.xml, {});
    return absent && !absent->empty();
  });
}

void ClientItemManager::findDamagedItems() {
  if (!clientItemDatabase_ || !xmlSecTool_) return;
  lastItemCheck_ = std::chrono::steady_clock::now();
  // As the file holds them: the enforcement family reads the file, not this process's cache.
  auto items = clientItemDatabase_->clientItemsInFile();
  if (!items) {
    log_.error("Failed to look for damaged client items: {}", items.error().description());
    return;
  }
  for (const auto& item : *items) {
    if (damagedItems_.contains(item.itemId)) continue;
    if (item.xml && XmlBasedContractFactory::shared().makeContract(*item.xml)) continue;
    const auto damagedHere = isDamagedHere(item);
    // The tool cannot check anything now (no server certificate yet): the next look decides.
    if (!damagedHere) return;
    if (!*damagedHere) continue;
    auto damaged = item;
    damaged.clientHash.reset();
    if (auto saved = clientItemDatabase_->save(damaged); !saved) {
      log_.error("Failed to update client item '{}' from the database: {}", idText(item.itemId),
                 saved.error().description());
      continue;
    }
    damagedItems_.insert(item.itemId);
    log_.error(
        "The stored copy of client item {} no longer carries the server's signature: it was "
        "damaged on this machine and will be fetched from the server again.",
        idText(item.itemId));
  }
}

// Its signature tells whether the server sent it so or it was damaged here; nothing when the
// check could not be made.
std::optional<bool> ClientItemManager::isDamagedHere(const ClientItem& item) {
  if (!item.xml) return true;
  if (const auto known = unreadableAsSent_.find(item.itemId);
      known != unreadableAsSent_.end() && known->second == *item.xml)
    return false;
  auto verified = xmlSecTool_->verifyServerSigned(*item.xml);
  if (verified) {
    unreadableAsSent_.insert_or_assign(item.itemId, *item.xml);
    return false;
  }
  if (!verified.error().documentRefused()) return std::nullopt;
  return true;
}

void ClientItemManager::fetchDamagedItems() {
  if (damagedItems_.empty() || !agentConfiguration_->platformId()) return;
  updateClientItems(std::vector<Uuid>(damagedItems_.begin(), damagedItems_.end()), false, false);
}

// --- the database of the configured server

bool ClientItemManager::updateDatabaseIfNeeded() {
  return onStrand([this] { return updateDatabaseNow(); });
}

bool ClientItemManager::updateDatabaseNow() {
  const auto path = agentConfiguration_->clientItemsDatabasePath();
  if (!path) {
    log_.error("Failed to obtain the database path from configuration.");
    return false;
  }
  const auto file = platform::SystemRoot::resolve(*path);
  const auto sameFile = [](const std::string& a, const std::string& b) {
    return std::ranges::equal(
        a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
  };
  if (clientItemDatabase_ && sameFile(clientItemDatabase_->databaseFile().string(), file.string()))
    return true;
  std::error_code error;
  const bool created =
      !std::filesystem::exists(std::filesystem::symlink_status(file, error)) || emptiedStore(file);
  auto database = openStore(file);
  if (!database) return false;
  const auto old =
      clientItemDatabase_ ? clientItemDatabase_->databaseFile().string() : std::string("not set");
  // Another store than the one in use (a registration that brought a new platform id, another
  // server), or a new one: the enforcement family switches to it, so its policies' references
  // are fetched right after the server's policies arrive, not at the next cycle.
  if (clientItemDatabase_ || created) newStoreToFill_ = true;
  adoptDatabase(std::move(database));
  log_.info("ClientItemsDb changed from: {}, updated to: {}", old, file.string());
  return true;
}

// A store file of no bytes whose rows are not waiting in its write-ahead log: every store the
// daemon makes holds its tables from the start, so it was cut to nothing.
bool ClientItemManager::emptiedStore(const std::filesystem::path& file) {
  struct stat status {};
  if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != 0)
    return false;
  struct stat log {};
  const auto wal = file.string() + "-wal";
  return ::lstat(wal.c_str(), &log) != 0 || log.st_size == 0;
}

std::unique_ptr<ClientItemDatabase> ClientItemManager::openStore(
    const std::filesystem::path& file) {
  // Until a rebuild that a kill cut short is finished, the store's rows are in its set-aside
  // file: a new store opened in its place would hide them.
  auto interrupted = ClientItemDatabaseRebuild::finishInterrupted(file, options_.database);
  if (!interrupted) {
    log_.error("The interrupted rebuild of the client item database {} could not be finished: {}",
               file.string(), interrupted.error().description);
    if (interrupted.error().asideFile) return nullptr;
  } else if (*interrupted) {
    return rebuilt(file, std::move(**interrupted), RebuildCause::interrupted);
  }
  struct stat status {};
  if (::lstat(file.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
    return rebuilt(file, ClientItemDatabaseRebuild::rebuild(file, options_.database),
                   RebuildCause::notAFile);
  // Opened as it is, an emptied store would be an empty store at the same file, which the
  // enforcement family takes for the one its policies came from, with their references gone.
  // A new file in its place is filled at once and taken only once whole.
  if (emptiedStore(file))
    return rebuilt(file, ClientItemDatabaseRebuild::rebuild(file, options_.database),
                   RebuildCause::emptied);
  auto database = ClientItemDatabase::create(file, options_.database);
  if (database) return std::move(*database);
  log_.error("Failed to create new client item database: {}", database.error().description());
  // A file that cannot be opened, for whatever reason (damaged, no database, not readable or
  // writable by this process), is of no more use than a damaged one; another process's lock is
  // waited out, and where no file could be made there is nothing to set aside.
  if (database.error().isBusy() || ::lstat(file.c_str(), &status) != 0) return nullptr;
  return rebuilt(file, ClientItemDatabaseRebuild::rebuild(file, options_.database),
                 RebuildCause::unreadable);
}

void ClientItemManager::adoptDatabase(std::unique_ptr<ClientItemDatabase> database) {
  const auto file = database->databaseFile();
  database->setUnusableHandler(checkRequester());
  {
    std::lock_guard lock(databaseMutex_);
    clientItemDatabase_ = std::move(database);
  }
  // Rows damaged while no process had the store open are fetched at the next exchange with the
  // server (a registration comes a second after the start), not a cycle later.
  damagedItems_.clear();
  unreadableAsSent_.clear();
  applicableAnswerApplied_.reset();
  findDamagedItems();
  if (storeWatcher_ && storeWatcher_->path() == file) return;
  const auto setting = [](std::string_view key, std::chrono::duration<double> fallback) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        TimingSettings::seconds(key, fallback));
  };
  storeWatcher_ = std::make_unique<platform::PathWatcher>(
      file, checkRequester(),
      platform::PathWatcher::Settings{setting(kWatchRetrySetting, std::chrono::seconds(2)),
                                      setting(kWatchPauseSetting, std::chrono::seconds(1))});
}

// Called on the store watcher's thread or inside a database operation, the request never holds
// the manager there: were it its last owner, the manager would go on that thread, joining the
// watcher's thread from itself or closing the database under the operation.
std::function<void()> ClientItemManager::checkRequester() {
  return [weak = weak_from_this(), strand = strand_] {
    asio::post(strand, [weak] {
      if (const auto self = weak.lock()) self->requestCheck();
    });
  };
}

void ClientItemManager::requestCheck() {
  if (checkPosted_.exchange(true)) return;
  asio::post(strand_, [weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    self->checkPosted_ = false;
    self->checkOpenDatabase();
  });
}

// The store is looked at when its file changed or an operation met damage; another process's
// lock says nothing of the file and is waited out.
void ClientItemManager::checkOpenDatabase() {
  if (!clientItemDatabase_) return;
  using Health = ClientItemDatabase::Health;
  const auto health = clientItemDatabase_->health();
  if (health == Health::busy) return;
  if (health == Health::usable) {
    checkItemsSoon();
    return;
  }
  const auto file = clientItemDatabase_->databaseFile();
  auto database = health == Health::unreadable
                      ? rebuilt(file, ClientItemDatabaseRebuild::rebuild(file, options_.database),
                                RebuildCause::damagedInUse)
                      : rebuilt(file,
                                ClientItemDatabaseRebuild::rescue(file, *clientItemDatabase_,
                                                                  options_.database),
                                RebuildCause::goneInUse);
  if (database) adoptDatabase(std::move(database));
}

void ClientItemManager::checkItemsSoon() {
  // The look to come sees this change too.
  if (itemCheckPending_) return;
  const auto wait = lastItemCheck_ + kRowCheckSpacing - std::chrono::steady_clock::now();
  if (wait <= decltype(wait)::zero()) {
    checkItems();
    return;
  }
  itemCheckPending_ = true;
  itemCheckTimer_.setEventHandler([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    self->itemCheckTimer_.suspend();
    self->itemCheckPending_ = false;
    // Another look may have come meanwhile (a policy cycle's).
    self->checkItemsSoon();
  });
  itemCheckTimer_.setTimeInterval(wait);
  itemCheckTimer_.resume();
}

// The enforcement family builds its policies from these rows: one damaged while the daemon runs
// is fetched now, not at the next cycle (a week away). A look that finds nothing new does
// nothing, so the writes of a fetch end with the look they cause.
void ClientItemManager::checkItems() {
  const auto known = damagedItems_.size();
  findDamagedItems();
  if (damagedItems_.size() == known) return;
  fetchDamagedItems();
  // The server was not reached: the next cycle, which asks again, comes soon.
  if (!damagedItems_.empty())
    timer_.setTimeInterval(TimingSettings::seconds(kIntervalSetting, kNoPoliciesInterval));
}

// A store that cannot be used would leave the agent without its policies for as long as it
// stays: it is replaced by a new one with what could still be read of it, which the enforcement
// family reads at once and the server fills.
std::unique_ptr<ClientItemDatabase> ClientItemManager::rebuilt(
    const std::filesystem::path& file,
    std::expected<ClientItemDatabaseRebuild::Rebuilt, ClientItemDatabaseRebuild::Failure> result,
    RebuildCause cause) {
  const auto what = [&] {
    switch (cause) {
      case RebuildCause::unreadable:
        return fmt::format("The client item database {} could not be read", file.string());
      case RebuildCause::notAFile:
        return fmt::format("The client item database {} was no file", file.string());
      case RebuildCause::emptied:
        return fmt::format("The client item database {} was empty", file.string());
      case RebuildCause::interrupted:
        return fmt::format("The rebuild of the client item database {} was cut short",
                           file.string());
      case RebuildCause::damagedInUse:
        return fmt::format("The client item database {} was damaged while in use", file.string());
      case RebuildCause::goneInUse:
        return fmt::format("The client item database {} was deleted or replaced while in use",
                           file.string());
    }
    return file.string();
  }();
  if (!result) {
    if (result.error().asideFile)
      log_.error("{}; it was set aside as {}, but no new database could be made in its place: {}",
                 what, result.error().asideFile->string(), result.error().description);
    else
      log_.error("{}, nor set aside to make a new one in its place: {}", what,
                 result.error().description);
    return nullptr;
  }
  auto& done = *result;
  const auto& copied = done.copied;
  const auto carried =
      done.copyFailure
          ? fmt::format("nothing could be copied from it ({})", *done.copyFailure)
          : fmt::format(
                "with what could still be read of it: {} client items, {} client passwords and "
                "{} other rows",
                copied.clientItems, copied.clientPasswords, copied.otherRows);
  const auto replaced =
      done.replaced ? fmt::format(" What was at its path went to {}.", done.replaced->string())
                    : std::string();
  const bool registered = agentConfiguration_->platformId().has_value();
  const auto synchronised = registered
                                ? "Every client item is fetched from the server again."
                                : "Its client items come from the server when the agent registers.";
  const auto aside = done.asideFile.string();
  const auto how = [&] {
    switch (cause) {
      case RebuildCause::notAFile:
        return fmt::format(
            "what was at its path was moved to {} and a new database made in its place", aside);
      case RebuildCause::interrupted:
        return fmt::format("it was finished from the set-aside file {} (readable by root only), {}",
                           aside, carried);
      case RebuildCause::goneInUse:
        return fmt::format(
            "its pages were copied out through the connection still open into {} (readable by "
            "root only) and a new database made in its place, {}",
            aside, carried);
      case RebuildCause::unreadable:
      case RebuildCause::emptied:
      case RebuildCause::damagedInUse:
        break;
    }
    return fmt::format(
        "it was set aside as {} (readable by root only) and a new database made in its place, {}",
        aside, carried);
  }();
  log_.error("{}; {}.{} {}", what, how, replaced, synchronised);
  if (registered) {
    const auto secret =
        done.database->encryptedClientPassword(agentConfiguration_->agentId().uuidValue());
    if (!secret || !*secret)
      log_.error(
          "The agent's shared secret could not be read from the set-aside client item database: "
          "the agent must be registered again to get it back, and until then no offline verify "
          "code can be given.");
  }
  // The enforcement family reads the store again when the configuration changes.
  if (auto saved = agentConfiguration_->save(configurationFile()); !saved)
    log_.error("Couldn't save agent configuration to disk: {}", saved.error().message());
  scheduleFullSynchronisation();
  return std::move(done.database);
}

void ClientItemManager::scheduleFullSynchronisation() {
  fullSynchronisationDue_ = true;
  asio::post(strand_, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->synchroniseInFullIfDue();
  });
}

// What a full update of client items asks of the server, with the digests of every item rather
// than of those changed since the newest stored one, so that each item carried over from the
// unreadable file is fetched and verified again; the last step runs the policy cycle at once.
// Tried again at every tick until the server has answered.
void ClientItemManager::synchroniseInFullIfDue() {
  if (!fullSynchronisationDue_) return;
  // An agent that is not registered yet gets its policies from the registration.
  if (!agentConfiguration_->platformId()) {
    fullSynchronisationDue_ = false;
    return;
  }
  log_.info("Synchronising every client item with the server.");
  if (!updateApplicablePolicies()) return;
  fullSynchronisationDue_ = false;
  if (auto unknown = updateUnknownClientItems(); !unknown)
    log_.error("Failed to update unknown client items: {}", unknown.error().description());
  (void)updateClientItemsNow(std::nullopt, Digests::all);
}

// --- queries

std::shared_ptr<ClientItemDatabase> ClientItemManager::clientItemDatabase() {
  std::lock_guard lock(databaseMutex_);
  return clientItemDatabase_;
}

ClientItemManager::Result<std::vector<ClientItemSummary>> ClientItemManager::clientItemSummaries(
    const Uuid& type, const std::optional<Uuid>& subtype) {
  return onStrand([&]() -> Result<std::vector<ClientItemSummary>> {
    std::vector<ClientItemSummary> summaries;
    if (!clientItemDatabase_) return summaries;
    auto items = clientItemDatabase_->clientItems(type, subtype);
    if (!items) return std::unexpected(ClientItemManagerError::database(items.error()));
    for (const auto& item : *items) {
      summaries.push_back(clientItemSummary(item, Status::Summary));
      log_.info("Added contract for {} to client item summary.", idText(item.itemId));
    }
    return summaries;
  });
}

ClientItemManager::Result<std::int64_t> ClientItemManager::applicablePolicyCount() {
  return onStrand([this] { return applicablePolicyCountNow(); });
}

ClientItemManager::Result<std::int64_t> ClientItemManager::applicablePolicyCountNow() {
  const auto enabled = agentConfiguration_->enabledPolicies();
  if (!clientItemDatabase_) return 0;
  auto items = clientItemDatabase_->clientItems(enabled);
  if (!items) return std::unexpected(ClientItemManagerError::database(items.error()));
  const auto applicationControl =
      AgentPolicyType(AgentPolicyType::Kind::ApplicationControlPolicy).id();
  return std::ranges::count_if(
      *items, [&](const auto& entry) { return entry.second.subtypeId == applicationControl; });
}

ClientItemManager::Result<std::optional<ClientItemManager::JitAdminPolicyInfo>>
ClientItemManager::jitAdminPolicyInfo() {
  return onStrand([this]() -> Result<std::optional<JitAdminPolicyInfo>> {
    const auto notAvailable = [this] {
      log_.info(
          "Can't obtain JIT Admin Policy information. Either the policy isn't processed or it "
          "is not enabled.");
      return std::nullopt;
    };
    auto count = applicablePolicyCountNow();
    if (!count) return std::unexpected(count.error());
    if (*count < 1 || !clientItemDatabase_) return notAvailable();
    auto request = clientItemDatabase_->clientItemJitAdminRequest();
    if (!request) return std::unexpected(ClientItemManagerError::database(request.error()));
    if (!*request) return notAvailable();
    auto policy = clientItemDatabase_->clientItem((*request)->policyId);
    if (!policy) return std::unexpected(ClientItemManagerError::database(policy.error()));
    auto action = clientItemDatabase_->clientItem((*request)->actionId);
    if (!action) return std::unexpected(ClientItemManagerError::database(action.error()));
    if (!*policy || !(*policy)->xml || !*action || !(*action)->xml) {
      log_.error("Couldn't obtain JIT Admin Policy xmls despite the client item IDs are in place.");
      return std::nullopt;
    }
    auto contract = XmlBasedContractFactory::shared().makeContract(*(*policy)->xml);
    if (!contract) return std::unexpected(contractError(contract.error()));
    auto applicationControl =
        std::dynamic_pointer_cast<const ApplicationControlPolicyContract>(*contract);
    if (!applicationControl) {
      log_.error("Couldn't create the JIT Admin Policy contract.");
      return std::nullopt;
    }
    return JitAdminPolicyInfo{(*request)->policyId, applicationControl->sendActionEvent(),
                              *(*action)->xml};
  });
}

ClientItemManager::Result<std::optional<ClientItem>> ClientItemManager::getItem(const Uuid& id) {
  return onStrand([&]() -> Result<std::optional<ClientItem>> {
    if (clientItemDatabase_) {
      auto stored = clientItemDatabase_->clientItem(id);
      if (!stored) return std::unexpected(ClientItemManagerError::database(stored.error()));
      if (*stored) return std::move(*stored);
    }
    return updateItemNow(id);
  });
}

ClientItemManager::Result<std::optional<ClientItem>> ClientItemManager::updateItem(const Uuid& id) {
  return onStrand([&] { return updateItemNow(id); });
}

ClientItemManager::Result<std::optional<ClientItem>> ClientItemManager::updateItemNow(
    const Uuid& id) {
  updateClientItems(std::vector<Uuid>{id}, true, true);
  if (!clientItemDatabase_) return std::nullopt;
  auto stored = clientItemDatabase_->clientItem(id);
  if (!stored) return std::unexpected(ClientItemManagerError::database(stored.error()));
  return std::move(*stored);
}

ClientItemManager::Result<void> ClientItemManager::clearAdminPrivilegeRequest() {
  return onStrand([this] { return clearAdminPrivilegeRequestNow(); });
}

ClientItemManager::Result<void> ClientItemManager::clearAdminPrivilegeRequestNow() {
  std::int64_t cleared = 0;
  if (clientItemDatabase_) {
    auto removed = clientItemDatabase_->clearClientItemJitAdminRequest();
    if (!removed) return std::unexpected(ClientItemManagerError::database(removed.error()));
    cleared = *removed;
  }
  log_.debug("{} item(s) were cleared from the ClientItemJitAdminRequest table.", cleared);
  return {};
}

// --- synchronisation by digest

void ClientItemManager::setLastUpdateTime(const Summaries& summaries) {
  std::vector<AgentConfiguration::Date> dates;
  for (const auto& [id, summary] : summaries) dates.push_back(summary.lastModified());
  agentConfiguration_->setLastUpdateTime(dates);
}

ClientItemManager::Result<ClientItemManager::Summaries>
ClientItemManager::updateApplicablePolicies() {
  return onStrand([this]() -> Result<Summaries> {
    if (!agentConfiguration_->platformId())
      return std::unexpected(ClientItemManagerError::notRegistered());
    Summaries result;
    auto client = clientRequestMaker_();
    auto digests = client ? (*client)->applicablePolicies()
                          : CoreClientRequesting::Result<std::vector<ClientItemDigest>>(
                                std::unexpected(client.error()));
    // A failed exchange changed nothing, so nothing is saved; the caller learns of it.
    if (!digests) {
      log_.error("Failed to update applicable policies: {}", digests.error().description());
      return std::unexpected(ClientItemManagerError::server(digests.error().description()));
    }
    // What was reconciled before a failure is saved all the same.
    applicableAnswerApplied_ = std::chrono::steady_clock::now();
    auto processed = processApplicableDigestsNow(*digests);
    if (processed)
      result = std::move(processed->summaries);
    else
      log_.error("Failed to update applicable policies: {}", processed.error().description());
    setLastUpdateTime(result);
    if (auto saved = agentConfiguration_->save(configurationFile()); !saved)
      log_.error("Couldn't save agent configuration to disk: {}", saved.error().message());
    if (!processed) return std::unexpected(processed.error());
    return result;
  });
}

ClientItemManager::Result<std::optional<ClientItemManager::Summaries>>
ClientItemManager::processApplicableDigests(const std::vector<ClientItemDigest>& digests,
                                            AnswerTime answered) {
  return onStrand([&]() -> Result<std::optional<Summaries>> {
    // The server's newer word stays: applied over it, the older list would put back a policy
    // the server no longer applies, or take out one it applies, until the next exchange.
    if (applicableAnswerApplied_ && answered < *applicableAnswerApplied_) {
      log_.notice(
          "The applicable policies of a registration are older than those a synchronisation "
          "answered since, which are in force; they are not applied.");
      return std::nullopt;
    }
    applicableAnswerApplied_ = answered;
    auto reconciled = processApplicableDigestsNow(digests);
    if (!reconciled) return std::unexpected(reconciled.error());
    // The policies in force changed: the cycle that fetches what they name and lists them in the
    // configuration runs at once, as after an update by digest, not when it is next due (a week
    // after processed policies).
    if (reconciled->changedInForce) timer_.setTimeInterval(kRunNowInterval);
    return std::move(reconciled->summaries);
  });
}

ClientItemManager::Result<ClientItemManager::Reconciled>
ClientItemManager::processApplicableDigestsNow(const std::vector<ClientItemDigest>& digests) {
  const auto storedPolicies = [this]() -> Result<std::vector<ClientItem>> {
    if (!clientItemDatabase_) return std::vector<ClientItem>{};
    auto items = clientItemDatabase_->clientItems(agentPolicyType(), std::nullopt);
    if (!items) return std::unexpected(ClientItemManagerError::database(items.error()));
    return std::move(*items);
  };
  auto before = storedPolicies();
  if (!before) return std::unexpected(before.error());
  auto result = processClientItemDigests(digests, *before, true);
  if (!result) return std::unexpected(result.error());
  Reconciled reconciled{std::move(*result)};
  reconciled.changedInForce = std::ranges::any_of(reconciled.summaries, [](const auto& entry) {
    const auto status = entry.second.status();
    return status == Status::Added || status == Status::Updated || status == Status::Removed;
  });
  auto after = storedPolicies();
  if (!after) return std::unexpected(after.error());
  for (auto& policy : *after) {
    const bool enabled = std::ranges::any_of(
        digests, [&](const ClientItemDigest& digest) { return digest.itemId == policy.itemId; });
    reconciled.changedInForce = reconciled.changedInForce || enabled != policy.enabled;
    policy.enabled = enabled;
    if (auto saved = clientItemDatabase_->save(policy); !saved)
      return std::unexpected(ClientItemManagerError::database(saved.error()));
  }
  log_.info("Saved policy enabled state for {} of {} policies.", after->size(), digests.size());
  // A new store has its policies now: the cycle that fetches what they name runs at once.
  if (newStoreToFill_) timer_.setTimeInterval(kRunNowInterval);
  return reconciled;
}

ClientItemManager::Result<ClientItemManager::Summaries> ClientItemManager::updateClientItems(
    const std::optional<Uuid>& category) {
  return onStrand([&] { return updateClientItemsNow(category, Digests::changedSinceNewest); });
}

ClientItemManager::Result<ClientItemManager::Summaries> ClientItemManager::updateClientItemsNow(
    const std::optional<Uuid>& category, Digests digests) {
  if (category)
    log_.info("Initiating request for client items for specific category '{}'.", idText(*category));
  else
    log_.info("Initiating request for all client items from the database.");
  std::vector<ClientItem> stored;
  std::optional<ClientItemDatabase::Date> newest;
  if (clientItemDatabase_) {
    auto items = clientItemDatabase_->clientItems(category, std::nullopt);
    if (!items) return std::unexpected(ClientItemManagerError::database(items.error()));
    stored = std::move(*items);
  }
  if (clientItemDatabase_ && digests == Digests::changedSinceNewest) {
    auto latest = clientItemDatabase_->mostRecentlyModified(agentPolicyType());
    if (!latest) return std::unexpected(ClientItemManagerError::database(latest.error()));
    newest = *latest;
  }
  log_.info("Updating client items: Agent Id - '{}'; Most recently modified - '{}'.",
            agentConfiguration_->agentId().uuidString(),
            newest ? date::format("%F %T +0000", std::chrono::floor<std::chrono::seconds>(*newest))
                   : std::string("None"));
  Summaries result;
  auto client = clientRequestMaker_();
  auto received = client ? (*client)->clientItemDigests(newest)
                         : CoreClientRequesting::Result<std::vector<ClientItemDigest>>(
                               std::unexpected(client.error()));
  if (!received) {
    log_.error("Failed to update client items: {}", received.error().description());
    return std::unexpected(ClientItemManagerError::server(received.error().description()));
  }
  log_.info("Received {} digests.", received->size());
  // What was stored before a failure is processed all the same.
  auto processed = processClientItemDigests(*received, stored, false);
  if (processed)
    result = std::move(*processed);
  else
    log_.error("Failed to update client items: {}", processed.error().description());
  timer_.setTimeInterval(kRunNowInterval);
  setLastUpdateTime(result);
  if (!processed) return std::unexpected(processed.error());
  return result;
}

ClientItemManager::Result<ClientItemManager::Summaries>
ClientItemManager::updateUnknownClientItems() {
  return onStrand([this]() -> Result<Summaries> {
    std::vector<ClientItemUnknown> unknowns;
    if (clientItemDatabase_) {
      auto read = clientItemDatabase_->clientItemUnknowns();
      if (!read) return std::unexpected(ClientItemManagerError::database(read.error()));
      unknowns = std::move(*read);
    }
    if (unknowns.empty()) {
      log_.debug("No unknown client items to update.");
      return Summaries{};
    }
    std::vector<Uuid> ids;
    for (const auto& unknown : unknowns) ids.push_back(unknown.guid);
    auto result = updateClientItems(ids, false, true);
    setLastUpdateTime(result);
    return result;
  });
}

ClientItemManager::Result<ClientItemManager::Summaries> ClientItemManager::processClientItemDigests(
    const std::vector<ClientItemDigest>& digests, const std::vector<ClientItem>& clientItems,
    bool allowAddAndRemove) {
  std::set<Uuid> ids;
  for (const auto& item : clientItems) ids.insert(item.itemId);
  for (const auto& digest : digests) ids.insert(digest.itemId);
  Summaries result;
  for (const auto& id : ids) {
    const auto digest = std::ranges::find(digests, id, &ClientItemDigest::itemId);
    const auto item = std::ranges::find(clientItems, id, &ClientItem::itemId);
    const bool hasDigest = digest != digests.end();
    const bool hasItem = item != clientItems.end();
    if (hasItem && !hasDigest) {
      if (!allowAddAndRemove) continue;
      log_.debug("Removing CI digest from db = '{}'.", idText(id));
      if (clientItemDatabase_)
        if (auto deleted = clientItemDatabase_->deleteClientItem(*item); !deleted)
          return std::unexpected(ClientItemManagerError::database(deleted.error()));
      result.insert_or_assign(id, clientItemSummary(*item, Status::Removed));
    } else if (!hasItem) {
      if (allowAddAndRemove) {
        log_.debug("Marking CI digest to be added to db = '{}'.", idText(id));
        result.insert_or_assign(id, unknownSummary(id, now(), Status::Added));
      } else {
        log_.debug("Marking CI digest to not be added to db = '{}'.", idText(id));
        result.insert_or_assign(id, unknownSummary(id, distantPast(), Status::NotAdded));
      }
    } else if (item->clientHash && *item->clientHash == digest->hash) {
      log_.debug("CI digest '{}' is up to date, no change necessary.", idText(id));
      result.insert_or_assign(id, clientItemSummary(*item, Status::UpToDate));
    } else {
      log_.debug("CI digest '{}' changed, update necessary.", idText(id));
      result.insert_or_assign(id, clientItemSummary(*item, Status::Updated));
    }
  }
  std::vector<Uuid> toFetch;
  std::vector<Uuid> upToDate;
  for (const auto& [id, summary] : result) {
    if (summary.status() == Status::Added || summary.status() == Status::Updated)
      toFetch.push_back(id);
    if (summary.status() == Status::UpToDate) upToDate.push_back(id);
  }
  // The server is back at the stored version: a newer one held beside it is not to come.
  if (clientItemDatabase_)
    if (auto dropped = clientItemDatabase_->dropHeldVersions(upToDate); !dropped)
      return std::unexpected(ClientItemManagerError::database(dropped.error()));
  // Damaged items are asked for with it, also when nothing else is.
  if (toFetch.empty() && damagedItems_.empty()) return result;
  auto fetched = updateClientItems(toFetch, true, true);
  // An item the fetch says nothing of (the exchange failed, or its signature could not be
  // checked here) was neither stored nor refused: reporting it as added or updated would move
  // the last-update time past a change the store never took.
  for (const auto& id : toFetch)
    if (!fetched.contains(id)) result.erase(id);
  for (auto& [id, summary] : fetched) result.insert_or_assign(id, std::move(summary));
  for (const auto& [id, summary] : result)
    log_.debug("Update Result = {} {} {}", idText(id), static_cast<int>(summary.status()),
               statusName(summary.status()));
  return result;
}

ClientItemManager::Summaries ClientItemManager::updateClientItems(const std::vector<Uuid>& ids,
                                                                  bool allowAdd,
                                                                  bool allowAddFromUnknown) {
  Summaries result;
  // Every fetch that reaches the server asks for the items found damaged here as well.
  auto requested = ids;
  for (const auto& id : damagedItems_)
    if (std::ranges::find(requested, id) == requested.end()) requested.push_back(id);
  if (requested.empty()) {
    log_.debug("Not updating client items because the array is empty.");
    return result;
  }
  log_.debug("Updating client items with ids: {}", uuidListText(requested));
  const auto returned = requestClientItems(requested);
  if (!returned) return result;
  for (const auto& id : requested) {
    const auto item = std::ranges::find(*returned, id, &ClientItem2::itemId);
    if (item == returned->end())
      notFound_.insert(id);
    else
      notFound_.erase(id);
    const auto verification = item == returned->end() ? Verification::refused : isValid(*item);
    if (verification == Verification::notChecked) continue;
    const bool damaged = damagedItems_.contains(id);
    if (verification == Verification::verified) {
      auto summary = processUpdatedItemFromServer(*item, allowAdd, allowAddFromUnknown);
      if (!summary) {
        log_.error("Failed to update client item '{}' from the database: {}", idText(id),
                   summary.error().description());
        continue;
      }
      // A version held beside the stored one is not taken yet: the cycle asks for what it names.
      if (!*summary) {
        timer_.setTimeInterval(kRunNowInterval);
        continue;
      }
      result.insert_or_assign(id, std::move(**summary));
      if (damaged && damagedItems_.erase(id) > 0)
        log_.info("The damaged copy of client item {} was replaced by the server's.", idText(id));
      continue;
    }
    auto stored = clientItemDatabase_ ? clientItemDatabase_->itemOrUnknown(id)
                                      : ClientItemDatabase::Result<ClientItemOrUnknown>(
                                            ClientItemOrUnknown{id, std::monostate{}});
    if (!stored) {
      log_.error("Failed to update client item '{}' from the database: {}", idText(id),
                 stored.error().description());
      continue;
    }
    if (const auto* storedItem = stored->clientItem()) {
      if (auto deleted = clientItemDatabase_->deleteClientItem(*storedItem); !deleted) {
        log_.error("Failed to update client item '{}' from the database: {}", idText(id),
                   deleted.error().description());
        continue;
      }
      result.insert_or_assign(id, clientItemSummary(*storedItem, Status::Removed));
    } else {
      result.insert_or_assign(id, unknownSummary(id, now(), Status::NotFound));
    }
    damagedItems_.erase(id);
  }
  putHeldVersionsInPlace();
  return result;
}

std::optional<std::vector<ClientItem2>> ClientItemManager::requestClientItems(
    const std::vector<Uuid>& ids) {
  auto client = clientRequestMaker_();
  auto items =
      client
          ? (*client)->clientItems(ids)
          : CoreClientRequesting::Result<std::vector<ClientItem2>>(std::unexpected(client.error()));
  if (!items) {
    log_.error("Failed to get client items: {}", items.error().description());
    return std::nullopt;
  }
  std::vector<Uuid> returned;
  for (const auto& item : *items) returned.push_back(item.itemId);
  log_.debug("Obtained requested client items from the server: {}", uuidListText(returned));
  return std::move(*items);
}

// Only the item's own XML counts. A detached signature is a document of its own that names
// nothing of the item, so any server-signed text would vouch for any item: it is never used.
ClientItemManager::Verification ClientItemManager::isValid(const ClientItem2& item) {
  if (!xmlSecTool_) {
    log_.error("XML Security Tool failed to initialize. Validation can't be checked");
    return Verification::notChecked;
  }
  if (!item.xml) return Verification::refused;
  auto verified = xmlSecTool_->verifyServerSigned(*item.xml);
  if (verified) return Verification::verified;
  if (verified.error().documentRefused()) {
    log_.error("XML failed to verify for client item {}: {}", idText(item.itemId),
               verified.error().description());
    return Verification::refused;
  }
  log_.error(
      "Could not verify client item {} on this machine; it is kept as stored and checked "
      "again next time: {}",
      idText(item.itemId), verified.error().description());
  return Verification::notChecked;
}

ClientItemManager::Result<std::optional<ClientItemSummary>>
ClientItemManager::processUpdatedItemFromServer(const ClientItem2& clientItem2, bool allowAdd,
                                                bool allowAddFromUnknown) {
  ClientItemOrUnknown stored{clientItem2.itemId, std::monostate{}};
  if (clientItemDatabase_) {
    auto found = clientItemDatabase_->itemOrUnknown(clientItem2.itemId);
    if (!found) return std::unexpected(ClientItemManagerError::database(found.error()));
    stored = std::move(*found);
  }
  auto fresh = ClientItem::from(clientItem2);
  const auto store = [&](const ClientItem& item) -> Result<void> {
    if (!clientItemDatabase_) return {};
    if (auto saved = clientItemDatabase_->save(item); !saved)
      return std::unexpected(ClientItemManagerError::database(saved.error()));
    return {};
  };
  // A version held beside the stored one is stale once the server sends another.
  const auto dropHeld = [&]() -> Result<void> {
    if (!clientItemDatabase_) return {};
    if (auto dropped = clientItemDatabase_->dropHeldVersions({clientItem2.itemId}); !dropped)
      return std::unexpected(ClientItemManagerError::database(dropped.error()));
    return {};
  };
  Status status = Status::NotAdded;
  if (const auto* item = stored.clientItem()) {
    if (item->clientHash && *item->clientHash == clientItem2.hash) {
      if (auto dropped = dropHeld(); !dropped) return std::unexpected(dropped.error());
      return clientItemSummary(*item, Status::UpToDate);
    }
    // Whether a policy is in force is the applicable policies' to say, not its contents': the
    // replaced row keeps its flag, so that a cycle before their next pass, or a stop between
    // the two writes, never leaves out a policy in force.
    fresh.enabled = item->enabled;
    status = Status::Updated;
    if (clientItemDatabase_ && fresh.xml && item->xml) {
      // An earlier version that does not build itself is no better than the new one.
      const auto absent = absentReferences(*fresh.xml, {});
      const auto buildsBefore = [&] {
        const auto before = absentReferences(*item->xml, {});
        return before && before->empty();
      };
      if (absent && !absent->empty() && buildsBefore()) {
        if (auto held = clientItemDatabase_->holdVersion(fresh); !held)
          return std::unexpected(ClientItemManagerError::database(held.error()));
        log_.notice(
            "The new version of client item {} names client items {} that are not stored: the "
            "version stored before stays in force until they are.",
            idText(fresh.itemId), uuidListText(*absent));
        return std::nullopt;
      }
    }
  } else if (stored.clientItemUnknown()) {
    if (allowAddFromUnknown) status = Status::Added;
  } else if (allowAdd) {
    fresh.enabled = true;
    status = Status::Added;
  }
  if (status != Status::NotAdded)
    if (auto saved = store(fresh); !saved) return std::unexpected(saved.error());
  if (status == Status::Updated)
    if (auto dropped = dropHeld(); !dropped) return std::unexpected(dropped.error());
  return clientItemSummary(fresh, status);
}

}  // namespace zv
