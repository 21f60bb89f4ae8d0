/*
 * Asks the core daemon for client passwords and hashes, one request per connection. Each method
 * wraps its protocol call in a body and hands it to callCore, which connects, waits for the answer
 * up to the configured limit and drops the connection. The methods differ in what they make of a
 * failure: the hash lookup logs it and reports nothing stored, the other two pass it on.
 */
#include "localsecurity/passwords/ClientPasswordStore.h"

#include "base/config/names/MachServiceName.h"
#include "base/config/settings/TimingSettings.h"
#include "base/config/xpc/CoreXPCProtocol.h"
#include "base/config/xpc/RemoteXPCService.h"
#include "localsecurity/LocalSecurityLog.h"

namespace zv::localsecurity {
namespace {

using Core = RemoteXPCService<CoreXPCProtocol>;

// One call on a connection of its own, waited for up to the time limit.
template <typename T, typename Body>
XPCResult<T> callCore(Body body) {
  const auto core = Core::connect(MachServiceName::core());
  auto answer = core.withValueCompletion<T>(std::move(body));
  // The limit is looked up anew for each call, so no value is kept between calls.
  const auto limit = TimingSettings::seconds(ClientPasswordManager::kTimeoutSetting,
                                             ClientPasswordManager::kDefaultTimeout);
  // On a timeout the future is abandoned without get(), which would block until an answer came.
  if (answer.wait_for(limit) != std::future_status::ready) {
    core.invalidate();
    return std::unexpected(platform::XpcError{std::string(kLogSubsystem), 2,
                                              "The core daemon did not answer in time."});
  }
  // The future is ready here, so get() returns at once; it can be called only once.
  auto result = answer.get();
  core.invalidate();
  return result;
}

}  // namespace

ClientPasswordManager::ClientPasswordManager()
    : logger_(localSecurityLogger(LogCategory::clientPasswordManager)) {}

std::expected<std::optional<std::string>, platform::XpcError>
ClientPasswordManager::encryptedClientPassword(const Uuid& clientItemId) {
  return callCore<std::optional<std::string>>([clientItemId](auto& proxy, auto completion) {
    proxy.call(&CoreXPCProtocol::encryptedClientPassword, clientItemId, completion);
  });
}

// The caller cannot tell a failed call from a missing hash; accountPassword treats both as not
// stored and turns to the server.
std::optional<std::string> ClientPasswordManager::clientPasswordHash(const Uuid& clientItemId) {
  auto hash = callCore<std::optional<std::string>>([clientItemId](auto& proxy, auto completion) {
    proxy.call(&CoreXPCProtocol::clientPasswordHash, clientItemId, completion);
  });
  if (hash) return *hash;
  logger_.error("Error retrieving client password hash: {}", hash.error().description);
  return std::nullopt;
}

std::expected<bool, platform::XpcError> ClientPasswordManager::addEncryptedClientPassword(
    const Uuid& clientItemId, const std::string& passwordHash, const std::string& password) {
  auto added = callCore<bool>([clientItemId, passwordHash, password](auto& proxy, auto completion) {
    proxy.call(&CoreXPCProtocol::addEncryptedClientPassword, clientItemId, passwordHash, password,
               completion);
  });
  // Only a refusal is logged here; a failed call goes back unlogged, for the caller to report.
  if (added && !*added)
    logger_.error("Remote object failed to add client password for client item id {}",
                  clientItemId.uuidString());
  return added;
}

}  // namespace zv::localsecurity
