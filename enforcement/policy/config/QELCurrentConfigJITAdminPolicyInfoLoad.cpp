/*
 * Turns the core daemon's asynchronous reply about the just-in-time request into a blocking call.
 * The reply handler and the error handler share one promise, the caller waits on its future for a
 * bounded time, and the outcome is published through update(). Waiting and parsing are finished
 * before update() is entered, so a slow daemon does not hold up other writers.
 */
#include <atomic>
#include <future>

#include "base/config/xpc/ClientXPCProtocol.h"
#include "enforcement/policy/config/QELClientXPCConnection.h"
#include "enforcement/policy/config/QELCurrentConfig.h"
#include "platform/xpc/XpcRemoteProxy.h"

namespace qel {
namespace {

struct JitAdminPolicyInfo {
  std::optional<zv::Uuid> policyId;
  std::optional<bool> sendEvent;
  std::optional<std::string> actionXml;
};

}  // namespace

// The core daemon answers from its database; the wait is bounded, since the user application
// asks before it shows the request window.
void QELCurrentConfig::loadJITAdminPolicyInfo() {
  auto connection = QELClientXPCConnection::clientXPCConnection();
  // Owned by both handlers as well, so a reply that comes after the time-out still finds a live
  // promise, though nobody reads it.
  auto answer = std::make_shared<std::promise<std::optional<JitAdminPolicyInfo>>>();
  auto future = answer->get_future();
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  auto proxy = connection->remoteObjectProxy([answer, timedOut, log = log_](const auto& error) {
    if (!timedOut->load())
      log.error("Error obtaining synchronous remote object proxy: {}", error.description);
    answer->set_value(std::nullopt);
  });
  proxy.call(
      &zv::ClientXPCProtocol::loadJITAdminPolicyInfo,
      platform::XpcReply<std::optional<zv::Uuid>, std::optional<bool>, std::optional<std::string>>(
          [answer](auto policyId, auto sendEvent, auto actionXml) {
            answer->set_value(JitAdminPolicyInfo{policyId, sendEvent, actionXml});
          }));
  std::optional<JitAdminPolicyInfo> info;
  if (future.wait_for(options_.jitAdminPolicyInfoTimeout) == std::future_status::ready) {
    info = future.get();
  } else {
    // Set before the connection is invalidated, so an error handler that runs from here on adds no
    // second error line.
    timedOut->store(true);
    log_.error(
        "Error obtaining synchronous remote object proxy: the core client service did not "
        "answer within {} ms",
        options_.jitAdminPolicyInfoTimeout.count());
  }
  connection->invalidate();

  std::shared_ptr<const DisplayAdvancedMessageContract> action;
  if (info && info->actionXml) {
    // If the XML does not build, the action stays null while the raw text is still published
    // below.
    auto built =
        buildContract<DisplayAdvancedMessageContract>(*info->actionXml, ReferenceScope::none());
    if (built) action = *built;
  }
  update([&](PolicySnapshot& draft) {
    // A policy object kept from an earlier load may belong to another request, and the reply
    // carries just an id.
    draft.jitAdminPolicy.reset();
    draft.jitAdminPolicyId = info ? info->policyId : std::nullopt;
    draft.jitAdminSendPolicyEvent = info ? info->sendEvent : std::nullopt;
    draft.jitAdminActionXML = info ? info->actionXml : std::nullopt;
    draft.jitAdminAction = action;
    // False tells update() that this change did not load the groups.
    return false;
  });
}

}  // namespace qel
