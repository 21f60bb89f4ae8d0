/*
 * Keeps the observable agent state in step with the configuration file. A background job reads the
 * file and sets up a watch, and each configuration read is posted to the main executor, where
 * receive admits it. An update then runs as a chain of asynchronous steps from update through
 * gatherSummaries to finishUpdate, which starts on any configuration that arrived meanwhile. The
 * members of AgentInfo are touched on the main executor only; what a background job shares with
 * its cancellation lives in Load, under a mutex.
 */
#include "selfservice/core/state/AgentInfo.h"

#include <unistd.h>

#include <asio/post.hpp>
#include <mutex>
#include <vector>

#include "base/config/identity/SystemConfig.h"
#include "base/config/names/AppInfo.h"
#include "base/config/settings/AgentConfiguration.h"
#include "platform/process/UserCredentials.h"
#include "platform/root/SystemRoot.h"

namespace wrenfield {
namespace {

// The platform's attribute-change flag: a change of permissions or owner alone says nothing
// about the contents.
constexpr std::uint32_t kAttributeChange = 0x8;

// Fills only what the process itself knows. Each update starts again from this, so a value missing
// from the new configuration or a failed count becomes absent instead of keeping its old value.
GeneralData generalDataAtCreation(const ProcessFacts& facts) {
  GeneralData data;
  data.currentUserName = facts.userName();
  data.version = facts.version();
  data.computerName = facts.computerName();
  return data;
}

}  // namespace

ProcessFacts ProcessFacts::system() {
  return {[] { return platform::accountNameOrId(::geteuid()); },
          [] { return zv::AppInfo().version(); },
          []() -> std::optional<std::string> {
            auto name = zv::SystemConfig::computerName();
            if (!name) return std::nullopt;
            return *name;
          }};
}

// Any member of the wrong type rejects the whole configuration; other problems listed in
// badMembers are tolerated.
std::optional<zv::RawConfig> readAgentConfiguration(const std::string& logicalPath) {
  zv::RawConfig::Problems problems;
  auto config = zv::AgentConfiguration::load(logicalPath, &problems);
  if (!config) return std::nullopt;
  for (const auto& bad : problems.badMembers)
    if (bad.wrongType) return std::nullopt;
  return std::move(*config);
}

// With [a, b] under the application control kind and [c] under the Mac kind, the result holds [a,
// b, c] under the first and no entry for the second.
ClientItemSummaries mergeConfigurationPolicies(ClientItemSummaries summaries) {
  const auto config = zv::ClientItemType::agentPolicy(
      zv::AgentPolicyType(zv::AgentPolicyType::Kind::ApplicationControlConfigPolicy));
  const auto mac = zv::ClientItemType::agentPolicy(
      zv::AgentPolicyType(zv::AgentPolicyType::Kind::MacAgentConfiguration));
  std::vector<zv::ClientItemSummary> joined;
  for (const auto& kind : {config, mac}) {
    auto found = summaries.find(kind);
    if (found == summaries.end()) continue;
    for (auto& summary : found->second) joined.push_back(std::move(summary));
    // Both entries go, even empty ones. The emplace below would not replace an existing entry, so
    // the first kind's key must be free by then.
    summaries.erase(found);
  }
  if (!joined.empty()) summaries.emplace(config, std::move(joined));
  return summaries;
}

// One following of the file: the watch and whether it was cancelled, shared with the
// background work that reads and watches.
struct AgentInfo::Load {
  std::uint64_t generation = 0;
  // Guards cancelled and watcher. The generation needs no lock, as it is set before the load is
  // handed to the background.
  std::mutex mutex;
  bool cancelled = false;
  std::unique_ptr<qel::QELFileWatcher> watcher;
};

// Shared ownership is required: load and update capture weak_from_this, which would be empty for
// an object made any other way, and their results would be dropped.
std::shared_ptr<AgentInfo> AgentInfo::create(MainExecutor main, AgentInfoOptions options) {
  return std::make_shared<AgentInfo>(Private{}, std::move(main), std::move(options));
}

// generalData is declared before options_, so it reads the facts before the options are moved
// away; core_ likewise relies on main_ being initialized first.
AgentInfo::AgentInfo(Private, MainExecutor main, AgentInfoOptions options)
    : generalData(generalDataAtCreation(options.facts)),
      main_(std::move(main)),
      options_(std::move(options)),
      core_(main_) {}

AgentInfo::~AgentInfo() { cancelLoad(); }

void AgentInfo::load() {
  cancelLoad();
  auto load = std::make_shared<Load>();
  // A new number for every load lets receive tell a late result of an earlier load from a current
  // one.
  load->generation = ++generation_;
  load_ = load;
  // The direct read, then the watch: the watcher's first call (on registering) reads the file
  // once more, as every new watch does.
  asio::post(backgroundExecutor(),
             [weak = weak_from_this(), main = main_, load, options = options_] {
               const auto generation = load->generation;
               // Runs on a background or watcher thread, so it only posts. Holding a weak pointer,
               // it does not keep the AgentInfo alive, and a configuration arriving after its end
               // is dropped.
               const auto deliver = [weak, main, generation](zv::RawConfig config) {
                 asio::post(main, [weak, generation, config = std::move(config)]() mutable {
                   if (auto self = weak.lock()) self->receive(generation, std::move(config));
                 });
               };
               if (auto config = readAgentConfiguration(options.configurationPath))
                 deliver(*config);
               // The lock covers both the check and the creation of the watcher. Cancellation
               // therefore either comes first and prevents the watch, or comes later and finds a
               // watcher to stop; without it a watch could start after its load was cancelled.
               std::lock_guard lock(load->mutex);
               if (load->cancelled) return;
               const auto path = options.configurationPath;
               load->watcher = std::make_unique<qel::QELFileWatcher>(
                   platform::SystemRoot::resolve(path).string(),
                   [path, deliver](std::uint32_t flags) {
                     if (flags & kAttributeChange) return;
                     if (auto config = readAgentConfiguration(path)) deliver(std::move(*config));
                   },
                   platform::FileWatchService::system(), options.watcher);
             });
}

void AgentInfo::cancelLoad() {
  // A configuration still waiting belongs to the load being cancelled and must not start an
  // update.
  waiting_.reset();
  auto load = std::exchange(load_, nullptr);
  if (!load) return;
  // Stopping the watch joins its thread, which may be reading the file: not on this executor.
  asio::post(backgroundExecutor(), [load] {
    // Declared outside the locked block so that the watcher is destroyed, and its thread joined,
    // after the mutex is released.
    std::unique_ptr<qel::QELFileWatcher> watcher;
    {
      std::lock_guard lock(load->mutex);
      load->cancelled = true;
      watcher = std::move(load->watcher);
    }
  });
}

void AgentInfo::receive(std::uint64_t generation, zv::RawConfig config) {
  // Reads already posted can arrive after a cancel or a reload. If load 1 delivers once load 2 has
  // begun, 1 differs from 2 and the configuration is ignored.
  if (!load_ || load_->generation != generation) return;
  waiting_ = std::move(config);
  if (!updating_) startNextUpdate();
}

void AgentInfo::startNextUpdate() {
  if (!waiting_ || !load_) return;
  auto config = std::move(*waiting_);
  waiting_.reset();
  // Stays set across all the asynchronous steps until finishUpdate, so receive only fills the slot
  // in the meantime.
  updating_ = true;
  update(std::move(config));
}

void AgentInfo::update(zv::RawConfig config) {
  // Observers see the new configuration at once, while generalData and the summaries still hold
  // the previous values.
  agentConfiguration.setWrappedValue(config);
  core_.call<std::int64_t>(
      std::nullopt,
      [](CoreDaemonClient::Proxy& proxy, platform::XpcReply<std::int64_t> reply) {
        proxy.call(&zv::CoreXPCProtocol::applicablePolicyCount, reply);
      },
      [weak = weak_from_this(), main = main_, facts = options_.facts,
       config](zv::XPCResult<std::int64_t> count) {
        // The process's facts are read afresh, off the main executor (they come from files).
        asio::post(backgroundExecutor(), [weak, main, facts, config, count] {
          auto data = generalDataAtCreation(facts);
          data.agentId = config.agentId;
          data.baseUrl = config.baseUrl;
          data.installCode = config.installCode;
          data.lastUpdated = config.clientItemsLastUpdated;
          // A failed call leaves the count absent, and the update carries on.
          if (count) data.applicablePolicyCount = *count;
          asio::post(main, [weak, data = std::move(data)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            self->generalData.setWrappedValue(std::move(data));
            self->gatherSummaries();
          });
        });
      });
}

void AgentInfo::gatherSummaries() {
  struct Gathering {
    ClientItemSummaries summaries;
    std::size_t remaining = 0;
  };
  const auto& kinds = zv::ClientItemType::allCases();
  auto gathering = std::make_shared<Gathering>();
  // The full number is set before the first call. The replies all run on the main executor, so the
  // countdown needs no lock.
  gathering->remaining = kinds.size();
  for (const auto& kind : kinds) {
    std::optional<zv::Uuid> subtype;
    if (kind.policyType()) subtype = kind.policyType()->id();
      // GCC 12 takes the value of a result that holds an error for maybe uninitialized once
      // std::function has moved the result in; it is read only after the check that it holds one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    core_.call<std::vector<zv::ClientItemSummary>>(
        std::nullopt,
        [type = kind.id(), subtype](CoreDaemonClient::Proxy& proxy,
                                    platform::XpcReply<std::vector<zv::ClientItemSummary>> reply) {
          proxy.call(&zv::CoreXPCProtocol::clientItemSummaries, type, subtype, reply);
        },
        [weak = weak_from_this(), gathering,
         kind](zv::XPCResult<std::vector<zv::ClientItemSummary>> list) {
          // A failed call also stores a list, an empty one, and is counted, so one failure cannot
          // keep the update from finishing.
          gathering->summaries.insert_or_assign(
              kind, list ? std::move(*list) : std::vector<zv::ClientItemSummary>{});
          if (--gathering->remaining != 0) return;
          auto self = weak.lock();
          if (!self) return;
          self->clientItemSummaries.setWrappedValue(
              mergeConfigurationPolicies(std::move(gathering->summaries)));
          self->finishUpdate();
        });
#pragma GCC diagnostic pop
  }
}

void AgentInfo::finishUpdate() {
  // Cleared before the next start, which sets it again if something waits. If B and then C arrive
  // during A's update, only C is run after it.
  updating_ = false;
  startNextUpdate();
}

}  // namespace wrenfield
