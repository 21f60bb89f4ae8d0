#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "authplugin/AuthPluginSettings.h"
#include "authplugin/EvaluationStore.h"
#include "authplugin/SerialExecutor.h"
#include "platform/authorization/AuthorizationPlugin.h"
#include "platform/log/Logger.h"
#include "platform/system/ConsoleUser.h"

namespace qel {
class QELXPCConnection;
}

namespace authplugin {

class QELEvaluateMechanism;
class QELNotificationManager;

// The plug-in object, one per load. It keeps the answers already given, and the notifier
// listener through which the enforcement service answers late: at creation it hands the
// service the listener's endpoint and waits (acceptanceWait) for the service to connect back;
// without that, or when the link breaks later, a new attempt starts with a new listener, one
// attempt at a time. Only the agent's own programs running as root may connect back: an
// answer on that channel can allow an elevation. When nobody is left at the console the
// listener is taken down without a new attempt; when a user is at the console again, or
// another user takes it, one new attempt follows.
class QelAuthPlugin {
 public:
  // The console user source is the machine's unless one is given.
  explicit QelAuthPlugin(const ZvAuthEngineCallbacks* callbacks,
                         std::shared_ptr<platform::ConsoleUserSource> consoleUser = nullptr);
  ~QelAuthPlugin();
  QelAuthPlugin(const QelAuthPlugin&) = delete;
  QelAuthPlugin& operator=(const QelAuthPlugin&) = delete;

  // A new evaluate mechanism for "Evaluate" or "EvaluateFinderCopy" (bytes compared exactly),
  // which back-channel answers go to from now on; nothing for any other id.
  std::shared_ptr<QELEvaluateMechanism> mechanism(const char* id, ZvAuthEngineRef engine);

  EvaluationStore& evaluations() { return evaluations_; }
  QELNotificationManager& notificationManager() { return *notificationManager_; }
  SerialExecutor& mainQueue() { return mainQueue_; }
  SerialExecutor& windowQueue() { return windowQueue_; }
  const AuthPluginSettings& settings() const { return settings_; }
  const ZvAuthEngineCallbacks* engineCallback() const { return callbacks_; }

  // Hands the service a new listener's endpoint and waits for it to connect back.
  void createConnection();
  // The same on the plug-in's reconnection thread; returns at once.
  void attemptReconnection();

 private:
  void consoleUserChanged(const platform::ConsoleUser& user);
  // Takes the listener down; no attempt follows.
  void dropListener();

  const ZvAuthEngineCallbacks* callbacks_;
  AuthPluginSettings settings_ = AuthPluginSettings::load();
  EvaluationStore evaluations_;
  platform::Logger log_{"com.velmora.qel.authplugin", "authd"};
  std::shared_ptr<QELNotificationManager> notificationManager_;

  // What the listener's handlers reach, from connection threads that may outlive the plug-in:
  // they hold it weakly and find no owner once the plug-in is going.
  struct Channel {
    std::mutex mutex;
    std::condition_variable wake;
    QelAuthPlugin* owner = nullptr;
    std::uint64_t generation = 0;
    std::shared_ptr<qel::QELXPCConnection> listener;
  };
  std::shared_ptr<Channel> channel_ = std::make_shared<Channel>();
  std::shared_ptr<platform::ConsoleUserSource> consoleUser_;

  // Last, so they stop before anything their work uses goes away.
  SerialExecutor mainQueue_;
  SerialExecutor windowQueue_;
  SerialExecutor reconnectQueue_;
};

}  // namespace authplugin
