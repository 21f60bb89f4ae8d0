/*
 * Answers core service calls by sending the work to where it belongs: configuration and password
 * reads and schedule starts go to the shared executor, item reads and updates to the client item
 * manager's queue, log work to the log manager's, while sendEvents and the authorization calls
 * finish within the call. Outside the authorization calls, failures reach the caller as false,
 * zero, a shorter or empty list, or nothing, without a reason. An update also posts schedule runs
 * for changed items that have a registration trigger. Tasks that capture this need the object to
 * outlive them; the update and schedule procedures take the services as a parameter instead.
 */
#include "zvcored/xpc/CoreXPCInterface.h"

#include <fcntl.h>
#include <openssl/crypto.h>

#include <asio/post.hpp>
#include <chrono>
#include <variant>

#include "base/config/names/Constants.h"
#include "base/config/xpc/AuthorizationRefusal.h"
#include "base/contracts/model/XmlBasedContractFactory.h"
#include "base/contracts/policies/RemoteScheduledClientCommandContract.h"
#include "base/server/events/EventSpoolFolders.h"
#include "platform/process/UserCredentials.h"
#include "platform/root/SystemRoot.h"
#include "platform/xpc/XpcConnection.h"
#include "zvcored/authorization/AuthorizationAuthority.h"

namespace zv {
namespace {

constexpr std::string_view kCategory = "xpcinterface";

// Null covers both XML that makes no contract and a contract of another kind.
// runUpdatedRegistrationSchedules does these two steps itself, because there the first ends the
// run and the second only skips the item.
std::shared_ptr<const RemoteScheduledClientCommandContract> scheduledCommand(
    const std::string& xml) {
  auto contract = XmlBasedContractFactory::shared().makeContract(xml);
  if (!contract) return nullptr;
  return std::dynamic_pointer_cast<const RemoteScheduledClientCommandContract>(*contract);
}

bool hasRegistrationTrigger(const RemoteScheduledClientCommandContract& contract) {
  for (const auto& trigger : contract.triggers())
    if (std::holds_alternative<RegistrationTrigger>(trigger)) return true;
  return false;
}

// The parameter must be unsigned: as a signed char, a byte such as 0xc3 would be negative, fall
// below 0x20 and get all non-ASCII text refused.
bool isControlOrSpace(unsigned char byte) { return byte <= 0x20 || byte == 0x7f; }

// The configuration stores the server URL as given and every later server call is built on
// it, so only a plain web address may get there: one that parses, uses http or https, names a
// host, and carries no whitespace or control characters (C1 controls and the no-break space
// included).
std::optional<std::string_view> serverUrlProblem(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool c1Control = byte == 0xc2 && i + 1 < text.size() &&
                           static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                           static_cast<unsigned char>(text[i + 1]) <= 0xa0;
    if (isControlOrSpace(byte) || c1Control) return "it contains whitespace or control characters";
  }
  const auto url = Url::parse(text);
  if (!url || url->host().empty()) return "it is not a valid URL";
  if (url->scheme() != "http" && url->scheme() != "https") return "it is not an http or https URL";
  return std::nullopt;
}

// Only the summaries are kept, not their keys, and nothing is compared with what the list already
// holds, so an item found in two maps appears twice.
void appendValues(std::vector<ClientItemSummary>& list,
                  const ClientItemManager::Summaries& summaries) {
  for (const auto& [id, summary] : summaries) list.push_back(summary);
}

// The item as the open database holds it; the server is never asked. Nothing without a
// database.
std::expected<std::optional<ClientItem>, std::string> storedItem(ClientItemManager& manager,
                                                                 const Uuid& id) {
  const auto database = manager.clientItemDatabase();
  // No database and no such item look the same to the caller, an empty optional; only a failed
  // read is an error.
  if (!database) return std::nullopt;
  auto item = database->clientItem(id);
  if (!item) return std::unexpected(item.error().description());
  return std::move(*item);
}

}  // namespace

CoreXPCInterface::CoreXPCInterface(CoreXPCServices services)
    : services_(std::move(services)),
      logger_(std::string(Constants::ZVCore::bundleID), std::string(kCategory)) {}

// Work posted here may run beside other tasks of the executor and after the method has returned.
// Anything that changes the item store through its manager belongs in runOnClientItemStore
// instead.
void CoreXPCInterface::runTask(std::function<void()> task) const {
  asio::post(services_.executor, std::move(task));
}

void CoreXPCInterface::runOnClientItemStore(std::function<void()> task) const {
  services_.clientItemManager->enqueue(std::move(task));
}

void CoreXPCInterface::runOnLogManager(std::function<void()> task) const {
  services_.logManager->enqueue(std::move(task));
}

void CoreXPCInterface::registerAgent(platform::XpcReply<bool> reply) {
  logger_.debug("Initiating registration");
  runTask([registration = services_.registrationManager, reply = std::move(reply)] {
    // The reply follows once this call returns. No outcome is read from it, so true does not say
    // that the agent is registered; isRegistered answers that.
    registration->registerAgent();
    reply(true);
  });
}

void CoreXPCInterface::isRegistered(platform::XpcReply<bool> reply) {
  runTask([this, reply = std::move(reply)] {
    // Having a platform id is what counts as registered; the agent id is not looked at.
    const bool registered = services_.agentConfiguration->platformId().has_value();
    logger_.debug("Checking if agent is registered: {}", registered ? "Yes" : "No");
    reply(registered);
  });
}

void CoreXPCInterface::agentId(platform::XpcReply<Uuid> reply) {
  runTask([this, reply = std::move(reply)] {
    const auto id = services_.agentConfiguration->agentId().uuidValue();
    logger_.debug("Getting agent id: {}", id.uuidString());
    reply(id);
  });
}

void CoreXPCInterface::clientItemSummaries(
    Uuid type, std::optional<Uuid> subtype,
    platform::XpcReply<std::vector<ClientItemSummary>> reply) {
  logger_.debug("Getting summary for client items of type {}, subtype {}", type.uuidString(),
                subtype ? subtype->uuidString() : "<none>");
  runOnClientItemStore([manager = services_.clientItemManager, logger = logger_, type, subtype,
                        reply = std::move(reply)] {
    auto summaries = manager->clientItemSummaries(type, subtype);
    if (!summaries) {
      logger.error("Failed to get summary of client items of type {}", type.uuidString());
      // An empty list is also what a type without items gives, so the caller cannot tell the two
      // apart.
      return reply({});
    }
    reply(std::move(*summaries));
  });
}

void CoreXPCInterface::applicablePolicyCount(platform::XpcReply<std::int64_t> reply) {
  logger_.debug("Getting applicable policy count...");
  runOnClientItemStore(
      [manager = services_.clientItemManager, logger = logger_, reply = std::move(reply)] {
        const auto count = manager->applicablePolicyCount();
        if (!count) {
          logger.error("Failed to get the applicable policy count");
          // Zero likewise stands for a failed count as well as for no policies.
          return reply(0);
        }
        reply(*count);
      });
}

// The whole update is one task on the store's queue, and the reply comes only at its end.
void CoreXPCInterface::updateClientItems(platform::XpcReply<std::vector<ClientItemSummary>> reply) {
  runOnClientItemStore([services = services_, logger = logger_, reply = std::move(reply)] {
    updateClientItemsTask(services, logger, reply);
  });
}

void CoreXPCInterface::updateClientItemsTask(
    const CoreXPCServices& services, const platform::Logger& logger,
    const platform::XpcReply<std::vector<ClientItemSummary>>& reply) {
  auto& manager = *services.clientItemManager;
  logger.info("Updating client items...");
  std::vector<ClientItemSummary> result;
  // A failure still answers with what was gathered before it. If the policies gave 3 summaries and
  // the unknown items then fail, the caller gets those 3 and no sign of an error. Each use returns
  // at once, which keeps the reply to a single answer.
  const auto fail = [&](const std::string& description) {
    logger.error("Failed to update client items: {}", description);
    reply(result);
  };

  logger.info("Getting applicable policies...");
  const auto policies = manager.updateApplicablePolicies();
  if (!policies) return fail(policies.error().description());
  logger.info("Got {} applicable policies.", policies->size());
  appendValues(result, *policies);

  logger.info("Getting unknown client items...");
  const auto unknown = manager.updateUnknownClientItems();
  if (!unknown) return fail(unknown.error().description());
  logger.info("Got {} unknown client items.", unknown->size());
  appendValues(result, *unknown);

  logger.info("Getting client items...");
  const auto items = manager.updateClientItems(std::nullopt);
  if (!items) return fail(items.error().description());
  logger.info("Got {} client items.", items->size());
  appendValues(result, *items);

  // This runs last because it needs the summaries of all three steps. If it fails, the caller
  // still gets the full list, and only the log line differs from success.
  if (auto ran = runUpdatedRegistrationSchedules(services, logger, result); !ran)
    return fail(ran.error());
  logger.info("Completed updating client items.");
  reply(result);
}

// Two kinds of trouble are told apart: a failed read, fetch or contract ends the loop with an
// error, while an item without XML or of another contract kind is passed over. Runs already posted
// for earlier items go ahead even when a later item ends the loop.
std::expected<void, std::string> CoreXPCInterface::runUpdatedRegistrationSchedules(
    const CoreXPCServices& services, const platform::Logger& logger,
    const std::vector<ClientItemSummary>& summaries) {
  auto& manager = *services.clientItemManager;
  for (const auto& summary : summaries) {
    if (summary.status() != ClientItemSummary::Status::Updated) continue;
    const auto idText = summary.itemId().uuidString();
    auto item = storedItem(manager, summary.itemId());
    if (!item) return std::unexpected(item.error());
    // The stored copy is preferred, and the manager is asked to update the item only when the
    // database has none or is not open. The fetch may also bring back nothing, hence the second
    // test for an item below.
    if (!*item) {
      auto fetched = manager.updateItem(summary.itemId());
      if (!fetched) return std::unexpected(fetched.error().description());
      *item = std::move(*fetched);
    }
    if (!*item || !(*item)->xml) {
      logger.error("Failed to get client item {}", idText);
      continue;
    }
    auto contract = XmlBasedContractFactory::shared().makeContract(*(*item)->xml);
    if (!contract) return std::unexpected(contract.error().description());
    const auto command =
        std::dynamic_pointer_cast<const RemoteScheduledClientCommandContract>(*contract);
    if (!command) {
      logger.error("Failed to make contract for client item {}", idText);
      continue;
    }
    if (!hasRegistrationTrigger(*command)) continue;
    logger.info("Running schedule for updated client item: {}", idText);
    // Posted rather than called, so the update does not hold the store's queue while schedules are
    // started. Only the id travels along, and the procedure reads the item again from the
    // database. The reply does nothing, because the caller of the update gets the list and not the
    // result of each run.
    asio::post(services.executor, [services, logger, id = summary.itemId()] {
      runScheduleProcedure(services, logger, id, true, [](bool) {});
    });
  }
  return {};
}

void CoreXPCInterface::runSchedule(Uuid clientItemId, bool record, platform::XpcReply<bool> reply) {
  runTask([services = services_, logger = logger_, clientItemId, record, reply = std::move(reply)] {
    runScheduleProcedure(services, logger, clientItemId, record, reply);
  });
}

// Works from the stored item alone, so an item the database does not hold answers false, with no
// attempt to fetch it. True means that the schedule was handed to the task manager, not that the
// command succeeded.
void CoreXPCInterface::runScheduleProcedure(const CoreXPCServices& services,
                                            const platform::Logger& logger,
                                            const Uuid& clientItemId, bool record,
                                            const platform::XpcReply<bool>& reply) {
  const auto idText = clientItemId.uuidString();
  const auto item = storedItem(*services.clientItemManager, clientItemId);
  // The order matters: the read must have worked before the optional is looked into, and the item
  // must exist before its XML is.
  if (!item || !*item || !(*item)->xml) {
    logger.error("Failed to get client item {}", idText);
    return reply(false);
  }
  const auto command = scheduledCommand(*(*item)->xml);
  if (!command) {
    logger.error("Failed to make contract for client item {}", idText);
    return reply(false);
  }
  logger.info("Scheduling {} task to be run{}...", idText, record ? " (recording)" : "");
  auto& taskManager = *services.taskManager;
  // The handle is in the table already; adding it again keeps it once.
  taskManager.addSchedule(idText, taskManager.processSchedule(idText, *command, 0, record));
  reply(true);
}

void CoreXPCInterface::setUrl(std::optional<std::string> url,
                              std::optional<std::string> installCode,
                              platform::XpcReply<bool> reply) {
  // The lambda is mutable so that the URL, the install code and the reply can be moved out of it
  // when the task runs.
  runTask([this, url = std::move(url), installCode = std::move(installCode),
           reply = std::move(reply)]() mutable {
    // Without a URL there is nothing to check and the empty value is passed on to the
    // configuration. A refused URL returns before the configuration is touched, so the install
    // code that came with it is not stored either.
    if (url) {
      if (const auto problem = serverUrlProblem(*url)) {
        logger_.error("The server URL was refused: {}.", *problem);
        return reply(false);
      }
    }
    if (!services_.agentConfiguration->setUrl(std::move(url), std::move(installCode)))
      return reply(false);
    // A second hop, because the database is changed on the store's queue. The reply moves along
    // with it, so true is answered only after the database call has returned, while a refusal by
    // the configuration was answered above.
    runOnClientItemStore([manager = services_.clientItemManager, reply = std::move(reply)] {
      manager->updateDatabaseIfNeeded();
      reply(true);
    });
  });
}

void CoreXPCInterface::sendEvents(platform::XpcReply<bool> reply) {
  logger_.debug("Initiating sending of events");
  // The fixed agent directory, not the configured one: the uploader looks only there.
  const auto ready = EventSpoolFolders::openFolder(
      platform::SystemRoot::resolve(Constants::Directory::defaultAgentDirectoryPath),
      EventSpoolFolders::ready, std::nullopt);
  // The request is the mere presence of this file; nothing is written to it, and a marker left
  // from before is simply opened again. It is opened relative to the folder's descriptor, so the
  // path is not looked up a second time, and O_NOFOLLOW makes the call fail if the name is a
  // symbolic link. A folder that could not be opened gives -1, so the single test below covers
  // both failures.
  const platform::UniqueFd marker(
      ready
          ? ::openat(ready->get(), ".sendevents", O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644)
          : -1);
  if (!marker) {
    logger_.error(
        "Failed to initiate sending of events: {}",
        ready ? std::error_code(errno, std::generic_category()).message() : ready.error());
    return reply(false);
  }
  // True says only that the marker is in place, not that events were sent.
  reply(true);
}

// The archive is written with the caller's rights, so the caller is taken from the connection
// the call came on.
void CoreXPCInterface::exportLogs(std::string url, platform::XpcReply<bool> reply) {
  logger_.debug("Initiating export of logs.");
  // Read here and not in the queued task, since the current connection belongs to the call being
  // served and the task runs outside it.
  const auto connection = platform::XpcConnection::current();
  const auto& peer = connection ? connection->peerCredentials() : std::nullopt;
  if (!peer) {
    logger_.error("Refused to export the logs: the caller is not known.");
    return reply(false);
  }
  platform::UserCredentials requester{.uid = peer->uid, .gid = peer->gid, .groups = peer->groups};
  // A peer that reports no groups gets its primary one, so gid 20 with an empty list becomes the
  // list {20}.
  if (requester.groups.empty()) requester.groups.push_back(peer->gid);
  // The credentials are copied into the task, which therefore does not need the connection when it
  // runs.
  runOnLogManager([manager = services_.logManager, url = std::move(url), requester,
                   reply = std::move(reply)] { reply(manager->exportLogs(url, requester)); });
}

void CoreXPCInterface::setDiagnosticLogging(bool enabled, platform::XpcReply<bool> reply) {
  logger_.debug("Setting log verbosity.");
  runOnLogManager([manager = services_.logManager, enabled, reply = std::move(reply)] {
    reply(manager->setDiagnosticLogging(enabled));
  });
}

void CoreXPCInterface::isDiagnosticLoggingEnabled(platform::XpcReply<bool> reply) {
  logger_.debug("Checking the verbose logging status.");
  runOnLogManager([manager = services_.logManager, reply = std::move(reply)] {
    reply(manager->isDiagnosticLoggingEnabled());
  });
}

void CoreXPCInterface::retrieveXML(Uuid clientItemId,
                                   platform::XpcReply<std::optional<std::string>> reply) {
  runOnClientItemStore([manager = services_.clientItemManager, logger = logger_, clientItemId,
                        reply = std::move(reply)] {
    // Unlike the schedule paths, which look in the database first, this goes through the manager's
    // update of the item, and so it is queued on the store.
    const auto item = manager->updateItem(clientItemId);
    if (!item || !*item || !(*item)->xml) {
      logger.error("retrieveXML(clientItemId:) failed to get client item for ID {}",
                   clientItemId.uuidString());
      return reply(std::nullopt);
    }
    reply(*(*item)->xml);
  });
}

// Serves both password calls: the flag picks the hash or the encrypted password, and the operation
// name goes only into the log. A closed database, a failed read and an item without a value all
// become the same empty answer with the same log line.
void CoreXPCInterface::readPassword(
    const Uuid& clientItemId, bool hash, std::string_view operation,
    const platform::XpcReply<std::optional<std::string>>& reply) const {
  std::optional<std::string> value;
  if (const auto database = services_.clientItemManager->clientItemDatabase()) {
    auto read = hash ? database->clientPasswordHash(clientItemId)
                     : database->encryptedClientPassword(clientItemId);
    if (read) value = std::move(*read);
  }
  if (!value)
    logger_.error("{}(clientItemId:) failed to get client item for ID {}", operation,
                  clientItemId.uuidString());
  reply(std::move(value));
}

void CoreXPCInterface::encryptedClientPassword(
    Uuid clientItemId, platform::XpcReply<std::optional<std::string>> reply) {
  runTask([this, clientItemId, reply = std::move(reply)] {
    readPassword(clientItemId, false, "encryptedClientPassword", reply);
  });
}

void CoreXPCInterface::clientPasswordHash(Uuid clientItemId,
                                          platform::XpcReply<std::optional<std::string>> reply) {
  runTask([this, clientItemId, reply = std::move(reply)] {
    readPassword(clientItemId, true, "clientPasswordHash", reply);
  });
}

void CoreXPCInterface::addEncryptedClientPassword(Uuid clientItemId, std::string passwordHash,
                                                  std::string password,
                                                  platform::XpcReply<bool> reply) {
  runTask([this, clientItemId, passwordHash = std::move(passwordHash),
           password = std::move(password), reply = std::move(reply)] {
    // Without a database nothing is stored, and the caller must not believe otherwise.
    const auto database = services_.clientItemManager->clientItemDatabase();
    // The test for a database comes first, since the second half calls through the pointer.
    if (!database || !database->addEncryptedClientPassword(clientItemId, passwordHash, password)) {
      logger_.error(
          "addEncryptedClientPassword(clientItemId:) failed to add client password "
          "for ID {}",
          clientItemId.uuidString());
      return reply(false);
    }
    reply(true);
  });
}

// This object has no authority to ask, so it denies whatever is passed. The denial goes out as an
// error on the current reply, not as a value through the typed one, and is sent within the call
// because the current reply belongs to it.
void CoreXPCInterface::authorizeRight(std::string, std::string, std::string password,
                                      platform::XpcReply<std::string, std::int64_t>) {
  // The password came by value, so this wipes the copy held here. OPENSSL_cleanse is used because
  // a plain memset on a string about to be destroyed may be optimized away.
  OPENSSL_cleanse(password.data(), password.size());
  platform::XpcConnection::currentReply().fail(authorizationDenial());
}

// Denied in the same way; there is no password to wipe first.
void CoreXPCInterface::presentAuthorization(std::string, platform::XpcReply<bool>) {
  platform::XpcConnection::currentReply().fail(authorizationDenial());
}

// The password is wiped before the denial is sent, as in authorizeRight. The caller gets an error
// here, not a false.
void CoreXPCInterface::authorizeOperation(std::string, std::string, std::string,
                                          std::string password, platform::XpcReply<bool>) {
  OPENSSL_cleanse(password.data(), password.size());
  platform::XpcConnection::currentReply().fail(authorizationDenial());
}

}  // namespace zv
