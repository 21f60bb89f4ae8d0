/*
 * Answers the core daemon's XPC protocol from a script and keeps a log of the calls. The listener
 * gives a peer its own FakeCoreConnection, which holds that connection's grant, while one State,
 * shared by the daemon, the connections and the waiting replies, holds the script, the log and the
 * tokens under one mutex. A call goes through record(), which logs it and counts it in flight, and
 * then through answer(), which sets a timer; when that ends, a pool thread marks the call finished
 * and sends the reply. Refusals take the same path, so they are logged and delayed too.
 */
#include "testing/fakecore/FakeCoreDaemon.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include "base/config/names/MachServiceName.h"
#include "base/config/xpc/AuthorizationRefusal.h"
#include "platform/xpc/XpcConnection.h"

namespace testing_support {

using Clock = std::chrono::steady_clock;
using zv::CoreXPCProtocol;

// Held by shared_ptr because a reply may still wait on its timer when its connection has gone. The
// mutex guards everything here but the pool. begin(), finish() and current() lock it themselves,
// so a caller must not hold it already.
struct FakeCoreDaemon::State {
  mutable std::mutex mutex;
  // Shared, never changed once set: a call reads it without copying a script of 100,000 items.
  std::shared_ptr<const Script> script = std::make_shared<const Script>();
  std::vector<Call> calls;
  std::size_t inFlight = 0;
  std::size_t maxInFlight = 0;
  std::vector<std::string> issued;
  // Tokens stay in the map after their end; presentAuthorization compares the time instead of
  // looking for a removed entry.
  std::map<std::string, Clock::time_point> tokenEnds;
  std::uint64_t connections = 0;
  // The replies that wait for answerOnceInFlight calls.
  std::vector<std::shared_ptr<asio::steady_timer>> held;
  asio::thread_pool timers{2};

  // Returns the call's index in the log, which finish() later uses to stamp the answer. The start
  // time is taken under the lock, so the order of the log is also the order of the start times.
  std::size_t begin(Call call) {
    std::lock_guard lock(mutex);
    call.started = Clock::now();
    calls.push_back(std::move(call));
    maxInFlight = std::max(maxInFlight, ++inFlight);
    return calls.size() - 1;
  }

  void finish(std::size_t index) {
    std::lock_guard lock(mutex);
    // clearCalls() may have emptied the log while this call waited, so an index past the end is
    // passed over. The call still has to leave the in-flight count.
    if (index < calls.size()) calls[index].answered = Clock::now();
    --inFlight;
  }

  // Copies only the pointer. The caller keeps reading the script it got even if setScript() puts
  // another in its place meanwhile.
  std::shared_ptr<const Script> current() const {
    std::lock_guard lock(mutex);
    return script;
  }
};

namespace {

std::string randomToken() {
  unsigned char bytes[32];
  RAND_bytes(bytes, sizeof bytes);
  std::string text;
  for (auto byte : bytes) text += fmt::format("{:02x}", byte);
  return text;
}

// The service as one connection sees it.
class FakeCoreConnection : public CoreXPCProtocol {
 public:
  FakeCoreConnection(std::shared_ptr<FakeCoreDaemon::State> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}

  void registerAgent(platform::XpcReply<bool> reply) override {
    privileged("registerWith:", {}, reply);
  }
  void isRegistered(platform::XpcReply<bool> reply) override {
    answer(record("isRegisteredWith:"), [reply] { reply(true); });
  }
  void agentId(platform::XpcReply<zv::Uuid> reply) override {
    answer(record("agentIdWith:"),
           [reply] { reply(*zv::Uuid::parse("0E0A0052-0000-4000-8000-000000000001")); });
  }
  // Looks the list up by type and then by subtype, with "" as the key when no subtype is given. A
  // type or subtype the script lacks gives an empty list, not an error.
  void clientItemSummaries(zv::Uuid type, std::optional<zv::Uuid> subtype,
                           platform::XpcReply<std::vector<zv::ClientItemSummary>> reply) override {
    const auto typeText = type.uuidString();
    const auto subtypeText = subtype ? subtype->uuidString() : std::string();
    std::vector<zv::ClientItemSummary> list;
    const auto script = state_->current();
    if (auto byType = script->summaries.find(typeText); byType != script->summaries.end())
      if (auto found = byType->second.find(subtypeText); found != byType->second.end())
        list = found->second;
    answer(record("clientItemSummariesForType:subtype:with:", {typeText, subtypeText}),
           [reply, list = std::move(list)] { reply(list); });
  }
  void applicablePolicyCount(platform::XpcReply<std::int64_t> reply) override {
    const auto count = state_->current()->applicablePolicyCount;
    answer(record("applicablePolicyCountWith:"), [reply, count] { reply(count); });
  }
  void updateClientItems(platform::XpcReply<std::vector<zv::ClientItemSummary>> reply) override {
    // The script's operationResult arrives here as the bool and is dropped: a call that is let
    // through gets an empty list either way.
    privileged("updateClientItemsWith:", {}, [reply](bool) { reply({}); });
  }
  void runSchedule(zv::Uuid clientItemId, bool, platform::XpcReply<bool> reply) override {
    privileged("runScheduleFor:record:with:", {clientItemId.uuidString()}, reply);
  }
  void setUrl(std::optional<std::string> url, std::optional<std::string> installCode,
              platform::XpcReply<bool> reply) override {
    // A missing value is logged as "-", so a test can tell it from an empty string.
    privileged("setUrl:installCode:with:", {url.value_or("-"), installCode.value_or("-")}, reply);
  }
  void sendEvents(platform::XpcReply<bool> reply) override {
    privileged("sendEventsWith:", {}, reply);
  }
  void exportLogs(std::string url, platform::XpcReply<bool> reply) override {
    privileged("exportLogsTo:with:", {url}, reply);
  }
  void setDiagnosticLogging(bool enabled, platform::XpcReply<bool> reply) override {
    privileged("setDiagnosticLoggingTo:with:", {enabled ? "on" : "off"}, reply);
  }
  void isDiagnosticLoggingEnabled(platform::XpcReply<bool> reply) override {
    const bool enabled = state_->current()->diagnosticLogging;
    answer(record("isDiagnosticLoggingEnabledWith:"), [reply, enabled] { reply(enabled); });
  }
  // This call and the three after it need no grant and answer with nothing, or with false. Their
  // arguments are not logged.
  void retrieveXML(zv::Uuid, platform::XpcReply<std::optional<std::string>> reply) override {
    answer(record("retrieveXMLWithClientItemId:reply:"), [reply] { reply(std::nullopt); });
  }
  void encryptedClientPassword(zv::Uuid,
                               platform::XpcReply<std::optional<std::string>> reply) override {
    answer(record("encryptedClientPasswordWithClientItemId:reply:"),
           [reply] { reply(std::nullopt); });
  }
  void clientPasswordHash(zv::Uuid, platform::XpcReply<std::optional<std::string>> reply) override {
    answer(record("clientPasswordHashWithClientItemId:reply:"), [reply] { reply(std::nullopt); });
  }
  void addEncryptedClientPassword(zv::Uuid, std::string, std::string,
                                  platform::XpcReply<bool> reply) override {
    answer(record("addEncryptedClientPasswordWithClientItemId:passwordHash:password:reply:"),
           [reply] { reply(false); });
  }

  // Logs the call before checking it, so failed attempts are in the log too. Such a denial leaves
  // Call::refused false, since only privileged() sets that flag.
  void authorizeRight(std::string right, std::string user, std::string password,
                      platform::XpcReply<std::string, std::int64_t> reply) override {
    const auto script = state_->current();
    const auto index = record("authorizeRight:user:password:reply:", {right, user});
    if (right != "com.velmora.preferences.qelagent" || user != script->administrator ||
        password != script->password)
      return refuse(index);
    const auto token = randomToken();
    {
      std::lock_guard lock(state_->mutex);
      state_->issued.push_back(token);
      // The token is stored before the reply is scheduled, so a client that presents it at once
      // finds it known. Its life also starts here: with a lifetime of 300 seconds and a delay of 1
      // second, about 299 seconds are left when the client receives it.
      state_->tokenEnds[token] = Clock::now() + std::chrono::seconds(script->tokenLifetime);
    }
    // The connection that asked is granted as well and need not present its own token.
    granted_ = true;
    answer(index, [reply, token, lifetime = script->tokenLifetime] { reply(token, lifetime); });
  }

  // Grants the connection without issuing a token. The operation is only logged, not checked, and
  // the grant also covers later privileged calls on this connection.
  void authorizeOperation(std::string right, std::string operation, std::string user,
                          std::string password, platform::XpcReply<bool> reply) override {
    const auto script = state_->current();
    const auto index =
        record("authorizeRight:forOperation:user:password:reply:", {right, operation, user});
    if (right != "com.velmora.preferences.qelagent" || user != script->administrator ||
        password != script->password)
      return refuse(index);
    granted_ = true;
    answer(index, [reply] { reply(true); });
  }

  void presentAuthorization(std::string token, platform::XpcReply<bool> reply) override {
    // Set before record(), so this call's own entry already carries the token, even one that turns
    // out to be unknown or expired.
    presented_ = token;
    const auto index = record("presentAuthorization:reply:");
    bool live = false;
    {
      std::lock_guard lock(state_->mutex);
      const auto found = state_->tokenEnds.find(token);
      // The end itself no longer counts as live, so a token with a lifetime of 0 is refused from
      // the start. The end is checked only here: a connection once granted stays granted.
      live = found != state_->tokenEnds.end() && Clock::now() < found->second;
    }
    if (!live) return refuse(index);
    granted_ = true;
    answer(index, [reply] { reply(true); });
  }

 private:
  std::size_t record(std::string method, std::vector<std::string> arguments = {},
                     bool refused = false) {
    FakeCoreDaemon::Call call;
    call.method = std::move(method);
    call.connection = id_;
    call.presentedToken = presented_;
    call.refused = refused;
    call.arguments = std::move(arguments);
    return state_->begin(std::move(call));
  }

  template <typename Send>
  void answer(std::size_t index, Send send) {
    const auto script = state_->current();
    // The handler holds the timer as well as the state. Without that reference the timer would be
    // destroyed when this method returns, which cancels the wait and sends the reply without its
    // delay.
    auto timer = std::make_shared<asio::steady_timer>(state_->timers, script->delay);
    // A cancelled wait sends the reply at once.
    timer->async_wait([state = state_, index, send = std::move(send), timer](std::error_code) {
      // The call is finished before the reply goes out, so a test that has its answer finds the
      // call stamped and no longer counted in flight.
      state->finish(index);
      send();
    });
    if (script->answerOnceInFlight == 0) return;
    std::lock_guard lock(state_->mutex);
    // With answerOnceInFlight = 3, the first two calls are held on their timers; the third brings
    // the count to 3 and cancels all three waits. Cancelling only queues the handlers on the pool,
    // so they do not run inside this lock, which finish() needs. Cancelling a timer that has
    // already fired does nothing.
    state_->held.push_back(timer);
    if (state_->inFlight < script->answerOnceInFlight) return;
    for (const auto& waiting : state_->held) waiting->cancel();
    state_->held.clear();
  }

  // Answers the call under way with the denial.
  void refuse(std::size_t index) {
    // The capture is evaluated now, while the call is still under way on this thread. The body
    // runs later on a pool thread, where currentReply() could not be asked for this call.
    answer(index, [call = platform::XpcConnection::currentReply()] {
      call.fail(zv::authorizationDenial());
    });
  }

  void privileged(std::string method, std::vector<std::string> arguments,
                  platform::XpcReply<bool> reply) {
    const auto script = state_->current();
    // Decided before record(), so that the log entry carries the refusal. With grantRequired off,
    // every connection is let through.
    const bool refused = script->grantRequired && !granted_;
    const auto index = record(std::move(method), std::move(arguments), refused);
    if (refused) return refuse(index);
    answer(index, [reply, result = script->operationResult] { reply(result); });
  }

  std::shared_ptr<FakeCoreDaemon::State> state_;
  std::uint64_t id_;
  // This and granted_ are read and written without the lock, which relies on the calls of one
  // connection being served one at a time.
  std::optional<std::string> presented_;
  bool granted_ = false;
};

}  // namespace

FakeCoreDaemon::FakeCoreDaemon() : state_(std::make_shared<State>()) {}

FakeCoreDaemon::FakeCoreDaemon(Script script) : state_(std::make_shared<State>()) {
  state_->script = std::make_shared<const Script>(std::move(script));
}

// Stops the listener first, so that no new peers are let in, and then waits until the pending
// replies have run, which can take as long as the script's delay. Without the join, a handler
// could drop the last reference to the state and destroy the pool from one of its own threads.
FakeCoreDaemon::~FakeCoreDaemon() {
  stop();
  state_->timers.join();
}

bool FakeCoreDaemon::start() {
  if (listener_) return true;
  auto listener = platform::XpcListener::forService(zv::MachServiceName::core().rawValue,
                                                    platform::XpcServiceScope::system);
  // The delegate captures the state, not the daemon object. Because the count lives in the state,
  // connection numbers go on rising over a stop() and start() and are not given twice.
  listener->setDelegate([state = state_](const std::shared_ptr<platform::XpcConnection>& peer) {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(state->mutex);
      id = ++state->connections;
    }
    peer->setExportedObject(platform::XpcExportedObject::of<CoreXPCProtocol>(
        std::make_shared<FakeCoreConnection>(state, id)));
    // Resumed only after the object is exported, so a first message finds something to serve it.
    peer->resume();
    return true;
  });
  if (!listener->resume()) return false;
  // Kept only once it listens: after a failure listener_ is still empty, and start() can be called
  // again.
  listener_ = std::move(listener);
  return true;
}

void FakeCoreDaemon::stop() {
  // Emptying listener_ first makes a second stop() do nothing and lets start() open a new
  // listener.
  if (auto listener = std::exchange(listener_, nullptr)) listener->shutDown();
}

void FakeCoreDaemon::setScript(Script script) {
  std::lock_guard lock(state_->mutex);
  state_->script = std::make_shared<const Script>(std::move(script));
}

FakeCoreDaemon::Script FakeCoreDaemon::script() const { return *state_->current(); }

std::vector<FakeCoreDaemon::Call> FakeCoreDaemon::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::vector<FakeCoreDaemon::Call> FakeCoreDaemon::calls(const std::string& method) const {
  std::vector<Call> matching;
  // calls() returns a copy, so moving entries out of it leaves the log as it was, and the lock is
  // not held while filtering.
  for (auto& call : calls())
    if (call.method == method) matching.push_back(std::move(call));
  return matching;
}

void FakeCoreDaemon::clearCalls() {
  std::lock_guard lock(state_->mutex);
  state_->calls.clear();
  // The peak restarts from the calls still waiting, not from 0: after a peak of 5 with 2 calls
  // unanswered it becomes 2. Issued tokens and connection numbers are kept.
  state_->maxInFlight = state_->inFlight;
}

std::size_t FakeCoreDaemon::inFlight() const {
  std::lock_guard lock(state_->mutex);
  return state_->inFlight;
}

std::size_t FakeCoreDaemon::maxInFlight() const {
  std::lock_guard lock(state_->mutex);
  return state_->maxInFlight;
}

std::vector<std::string> FakeCoreDaemon::issuedTokens() const {
  std::lock_guard lock(state_->mutex);
  return state_->issued;
}

}  // namespace testing_support
