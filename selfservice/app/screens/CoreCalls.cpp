/*
 * Turns requests from the screens into messages to the core daemon, sent through the shared
 * client_. Each method passes a body that names the protocol method and hands over its arguments,
 * and a completion for the answer. All but isDiagnosticLoggingEnabled go through privileged(),
 * which reads the authorizer's token when the call is made and turns a failed result into nullopt.
 * The exception passes no token and keeps the error text.
 */
#include "selfservice/app/screens/CoreCalls.h"

namespace wrenfield::shell {

using Proxy = CoreDaemonClient::Proxy;
template <typename... T>
using XpcReply = platform::XpcReply<T...>;

void CoreCalls::registerAgent(Completion<Reply> done) const {
  privileged<bool>(
      [](Proxy& proxy, XpcReply<bool> reply) {
        proxy.call(&zv::CoreXPCProtocol::registerAgent, reply);
      },
      std::move(done));
}

// Both strings move into the body, which then owns them and needs nothing from the caller's frame.
// A nullopt is forwarded as it stands, not replaced by an empty string.
void CoreCalls::setUrl(std::optional<std::string> url, std::optional<std::string> installCode,
                       Completion<Reply> done) const {
  privileged<bool>(
      [url = std::move(url), installCode = std::move(installCode)](Proxy& proxy,
                                                                   XpcReply<bool> reply) {
        proxy.call(&zv::CoreXPCProtocol::setUrl, url, installCode, reply);
      },
      std::move(done));
}

void CoreCalls::sendEvents(Completion<Reply> done) const {
  privileged<bool>(
      [](Proxy& proxy, XpcReply<bool> reply) {
        proxy.call(&zv::CoreXPCProtocol::sendEvents, reply);
      },
      std::move(done));
}

// An empty list and nullopt are different answers: the daemon replied with no summaries, or the
// call failed.
void CoreCalls::updateClientItems(
    Completion<std::optional<std::vector<zv::ClientItemSummary>>> done) const {
  privileged<std::vector<zv::ClientItemSummary>>(
      [](Proxy& proxy, XpcReply<std::vector<zv::ClientItemSummary>> reply) {
        proxy.call(&zv::CoreXPCProtocol::updateClientItems, reply);
      },
      std::move(done));
}

void CoreCalls::runSchedule(zv::Uuid scheduleId, Completion<Reply> done) const {
  // The record flag stays false: a run by hand leaves the schedule's record alone.
  privileged<bool>(
      [scheduleId](Proxy& proxy, XpcReply<bool> reply) {
        proxy.call(&zv::CoreXPCProtocol::runSchedule, scheduleId, false, reply);
      },
      std::move(done));
}

// The string is forwarded unchanged and unchecked, so the caller must already have put it in URL
// form.
void CoreCalls::exportLogs(std::string fileUrl, Completion<Reply> done) const {
  privileged<bool>(
      [fileUrl = std::move(fileUrl)](Proxy& proxy, XpcReply<bool> reply) {
        proxy.call(&zv::CoreXPCProtocol::exportLogs, fileUrl, reply);
      },
      std::move(done));
}

void CoreCalls::setDiagnosticLogging(bool enabled, Completion<Reply> done) const {
  privileged<bool>(
      [enabled](Proxy& proxy, XpcReply<bool> reply) {
        proxy.call(&zv::CoreXPCProtocol::setDiagnosticLogging, enabled, reply);
      },
      std::move(done));
}

void CoreCalls::isDiagnosticLoggingEnabled(
    Completion<std::expected<bool, std::string>> done) const {
  // GCC 12 takes the value of a result that holds an error for maybe uninitialized once
  // std::function has moved the result in; it is read only after the check that it holds one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  client_.call<bool>(
      std::nullopt,
      [](Proxy& proxy, XpcReply<bool> reply) {
        proxy.call(&zv::CoreXPCProtocol::isDiagnosticLoggingEnabled, reply);
      },
      Completion<zv::XPCResult<bool>>([done = std::move(done)](zv::XPCResult<bool> result) {
        // This tests whether a reply came, not what it says: a reply of false goes out as the
        // value false, and only a failed call takes the next line. The return keeps done from
        // being called twice.
        if (result) return done(*result);
        done(std::unexpected(result.error().description));
      }));
#pragma GCC diagnostic pop
}

}  // namespace wrenfield::shell
