#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/config/xpc/ClientItemSummaryXpcCoder.h"
#include "base/config/xpc/UuidXpcCoder.h"
#include "platform/xpc/XpcInterface.h"

namespace zv {

// The core daemon's service for the control tool, the self-service application and the
// companion daemons. Every operation answers exactly once; a failure inside the daemon is
// answered with a neutral value (false, 0, nothing), never with an error. The two operations
// that answer client item summaries join with that record.
class CoreXPCProtocol {
 public:
  static constexpr std::string_view kXpcProtocolName = "CoreXPCProtocol";
  template <typename Methods>
  static void describeXpc(Methods& methods) {
    using P = CoreXPCProtocol;
    methods.method("registerWith:", &P::registerAgent);
    methods.method("isRegisteredWith:", &P::isRegistered);
    methods.method("agentIdWith:", &P::agentId);
    methods.method("clientItemSummariesForType:subtype:with:", &P::clientItemSummaries);
    methods.method("applicablePolicyCountWith:", &P::applicablePolicyCount);
    methods.method("updateClientItemsWith:", &P::updateClientItems);
    methods.method("runScheduleFor:record:with:", &P::runSchedule);
    methods.method("setUrl:installCode:with:", &P::setUrl);
    methods.method("sendEventsWith:", &P::sendEvents);
    methods.method("exportLogsTo:with:", &P::exportLogs);
    methods.method("setDiagnosticLoggingTo:with:", &P::setDiagnosticLogging);
    methods.method("isDiagnosticLoggingEnabledWith:", &P::isDiagnosticLoggingEnabled);
    methods.method("retrieveXMLWithClientItemId:reply:", &P::retrieveXML);
    methods.method("encryptedClientPasswordWithClientItemId:reply:", &P::encryptedClientPassword);
    methods.method("clientPasswordHashWithClientItemId:reply:", &P::clientPasswordHash);
    methods.method("addEncryptedClientPasswordWithClientItemId:passwordHash:password:reply:",
                   &P::addEncryptedClientPassword);
    methods.method("authorizeRight:user:password:reply:", &P::authorizeRight);
    methods.method("presentAuthorization:reply:", &P::presentAuthorization);
    methods.method("authorizeRight:forOperation:user:password:reply:", &P::authorizeOperation);
  }

  virtual ~CoreXPCProtocol() = default;
  virtual void registerAgent(platform::XpcReply<bool> reply) = 0;
  virtual void isRegistered(platform::XpcReply<bool> reply) = 0;
  virtual void agentId(platform::XpcReply<Uuid> reply) = 0;
  // Every stored item of the type, of every subtype when none is given.
  virtual void clientItemSummaries(Uuid type, std::optional<Uuid> subtype,
                                   platform::XpcReply<std::vector<ClientItemSummary>> reply) = 0;
  virtual void applicablePolicyCount(platform::XpcReply<std::int64_t> reply) = 0;
  // Synchronises every kind of client item with the server; answers what each step reported.
  virtual void updateClientItems(platform::XpcReply<std::vector<ClientItemSummary>> reply) = 0;
  // True once the run is scheduled; the command's own outcome never comes back.
  virtual void runSchedule(Uuid clientItemId, bool record, platform::XpcReply<bool> reply) = 0;
  // An absent value leaves its setting as it is. False, with nothing changed, for a URL that is
  // not a plain http or https address.
  virtual void setUrl(std::optional<std::string> url, std::optional<std::string> installCode,
                      platform::XpcReply<bool> reply) = 0;
  virtual void sendEvents(platform::XpcReply<bool> reply) = 0;
  // Takes a file URL.
  virtual void exportLogs(std::string url, platform::XpcReply<bool> reply) = 0;
  virtual void setDiagnosticLogging(bool enabled, platform::XpcReply<bool> reply) = 0;
  virtual void isDiagnosticLoggingEnabled(platform::XpcReply<bool> reply) = 0;
  virtual void retrieveXML(Uuid clientItemId,
                           platform::XpcReply<std::optional<std::string>> reply) = 0;
  virtual void encryptedClientPassword(Uuid clientItemId,
                                       platform::XpcReply<std::optional<std::string>> reply) = 0;
  virtual void clientPasswordHash(Uuid clientItemId,
                                  platform::XpcReply<std::optional<std::string>> reply) = 0;
  virtual void addEncryptedClientPassword(Uuid clientItemId, std::string passwordHash,
                                          std::string password, platform::XpcReply<bool> reply) = 0;

  // The privileged operations (registration, server settings, updates, schedule runs, events,
  // log export and diagnostics) are served to root and to connections that hold a grant; the
  // item XML and the client password operations to root only. A refusal is the error
  // kAuthorizationDenied.
  //
  // Checks an administrator's name and password for the right; success grants this connection
  // and answers a token (64 hexadecimal digits) and its lifetime in seconds. The token grants
  // other connections of the same process while it lives.
  virtual void authorizeRight(std::string right, std::string user, std::string password,
                              platform::XpcReply<std::string, std::int64_t> reply) = 0;
  // Grants this connection with a token that authorizeRight gave this process; true once done.
  virtual void presentAuthorization(std::string token, platform::XpcReply<bool> reply) = 0;
  // The same check for one command: success grants this connection one call of the operation
  // (its wire name, such as "sendEventsWith:"), used up by that call and ending with the
  // connection or the grant's lifetime, whichever comes first; no token. True once granted.
  virtual void authorizeOperation(std::string right, std::string operation, std::string user,
                                  std::string password, platform::XpcReply<bool> reply) = 0;

  // The refusal's error: the authorization status in its domain.
  static constexpr std::string_view kAuthorizationErrorDomain = "com.velmora.authorization";
  static constexpr std::int64_t kAuthorizationDenied = -60005;
};

}  // namespace zv
