/*
 * Plays the plugin's side of the daemon's control interface for tests. connect() opens the
 * connection, and the other methods each fetch a synchronous proxy and make one call through it.
 * The calls that return a value start from an empty answer, which the reply fills in; if it is
 * still empty afterwards, the caller gets an error instead of a value. The calls without an answer
 * report nothing, so a test follows them with sync() to know that they were served.
 */
#include "testing/fakeplugin/FakePluginClient.h"

#include "enforcement/policy/xpc/QELDaemonControlXPC.h"
#include "enforcement/policy/xpc/QELXPCConnection.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"

namespace testing_support {
namespace {

using Control = qel::QELDaemonControlXPC;

constexpr const char* kNoAnswer = "no answer: the call was refused or the connection ended";

}  // namespace

std::unique_ptr<FakePluginClient> FakePluginClient::connect() {
  std::unique_ptr<FakePluginClient> client(new FakePluginClient());
  client->endpoint_ = std::make_unique<NotifierEndpoint>(client->notifier_);
  client->connection_ = qel::QELXPCConnection::initClient(qel::QELXPCControlInterface::serviceId(),
                                                          /*privileged=*/true);
  if (!client->connection_) return nullptr;
  client->connection_->setRemoteInterface(qel::QELXPCControlInterface::controlInterface());
  // The handler copies ended_ and does not refer to the client, so it touches no client member. It
  // and the interface are set before resume(), so an early end is not missed.
  client->connection_->setInvalidationHandler([ended = client->ended_] { *ended = true; });
  if (!client->connection_->resume()) return nullptr;
  return client;
}

FakePluginClient::~FakePluginClient() {
  if (connection_) connection_->invalidate();
}

void FakePluginClient::listen() {
  if (auto control = connection_->synchronousRemoteObjectProxy())
    control->call(&Control::setAuthPluginNotificationListener, endpoint_->endpoint());
}

void FakePluginClient::evaluateAppCandidate(const std::string& candidate) {
  if (auto control = connection_->synchronousRemoteObjectProxy())
    control->call(&Control::evaluateAppCandidate, candidate);
}

std::expected<std::optional<std::int64_t>, std::string>
FakePluginClient::evaluateCommandlineInstallerPid(std::int64_t pid) {
  // Two levels of optional keep two cases apart: the outer one is empty when no reply came, the
  // inner one when the daemon replied without a value. The reply writes to this local by
  // reference, which works only because the proxy is synchronous.
  std::optional<std::optional<std::int64_t>> answer;
  if (auto control = connection_->synchronousRemoteObjectProxy())
    control->call(&Control::evaluateCommandlineInstallerPid, pid,
                  [&](std::optional<std::int64_t> response) { answer = response; });
  if (!answer) return std::unexpected(kNoAnswer);
  return *answer;
}

std::expected<FakePluginClient::InstallerAnswer, std::string>
FakePluginClient::evaluateInstallerPid(std::int64_t pid) {
  std::optional<InstallerAnswer> answer;
  if (auto control = connection_->synchronousRemoteObjectProxy())
    control->call(&Control::evaluateInstallerPid, pid,
                  [&](bool allowed, std::optional<std::string> package) {
                    answer = InstallerAnswer{allowed, std::move(package)};
                  });
  if (!answer) return std::unexpected(kNoAnswer);
  return *answer;
}

std::expected<bool, std::string> FakePluginClient::evaluateRight(const std::string& right,
                                                                 std::int32_t pid) {
  // Starts empty and not as false, so that a refused call is not mistaken for the answer "not
  // managed".
  std::optional<bool> answer;
  if (auto control = connection_->synchronousRemoteObjectProxy())
    control->call(&Control::evaluateRight, right, pid, [&](bool managed) { answer = managed; });
  if (!answer) return std::unexpected(kNoAnswer);
  return *answer;
}

void FakePluginClient::showNotificationForMovingMultipleApps() {
  if (auto control = connection_->synchronousRemoteObjectProxy())
    control->call(&Control::showNotificationForMovingMultipleApps);
}

bool FakePluginClient::sync() {
  // Calls of one connection are served in order: this answer comes after every earlier call.
  bool answered = false;
  // The question serves only as a round trip: its answer is ignored, and false means that no reply
  // came.
  if (auto control = connection_->synchronousRemoteObjectProxy())
    control->call(&Control::isSudoUser, std::string("nobody"), std::string("none"),
                  [&](bool) { answered = true; });
  return answered;
}

}  // namespace testing_support
