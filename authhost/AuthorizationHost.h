#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/security/CredentialCheckLimiter.h"
#include "platform/authorization/AuthorizationDatabase.h"
#include "platform/authorization/linux/AuthorizationPluginHost.h"
#include "platform/log/Logger.h"
#include "platform/xpc/XpcListener.h"

namespace zv {

// zvauthhost's service, "com.velmora.authorization", for every user: each connection asks for
// one right (with an optional prompt, each at most 4 KiB), which the rule evaluator decides from
// the rights database, running the plug-in's mechanisms where a right names them. Questions
// for a name and password go back to the requester on its own connection; the answers are
// checked by the credential check through the shared limiter (one check at a time per asking
// user, each refusal answered after the delay), and administrators are members of the
// administrators group; a plug-in window's answers too. Who asks ("client-path", "client-pid")
// is taken from the kernel's record of the connection, never from the request. Each user has at
// most `evaluationsPerUser` evaluations under way; a mechanism that has not answered after
// `mechanismTimeLimit` denies, and its late answer is ignored. While the rights database cannot
// be read, every right is denied, each with an error line naming the database and its fault.
class AuthorizationHost {
 public:
  struct Options {
    std::shared_ptr<platform::AuthorizationDatabase> rights;
    // Absent when no plug-in was loaded: its mechanisms deny.
    std::unique_ptr<platform::AuthorizationPluginHost> plugin;
    std::shared_ptr<CredentialCheckLimiter> credentials;
    std::chrono::milliseconds mechanismTimeLimit = std::chrono::seconds(300);
    std::size_t evaluationsPerUser = 4;
  };

  explicit AuthorizationHost(Options options);
  ~AuthorizationHost();
  AuthorizationHost(const AuthorizationHost&) = delete;
  AuthorizationHost& operator=(const AuthorizationHost&) = delete;

  // Takes the service's socket; the reason when another process holds it.
  std::expected<void, std::string> serve();
  // Lets nobody in from now on, the socket gone; evaluations under way go on.
  void stopListening();

  // One evaluation for the peer of the connection, with its answer (the protocol's statuses).
  std::int64_t evaluate(const std::shared_ptr<platform::XpcConnection>& connection,
                        const std::string& right, const std::string& prompt);
  // Counts an evaluation of the user in, when the user has room for one.
  bool beginEvaluation(uid_t uid);
  void endEvaluation(uid_t uid);

 private:
  Options options_;
  std::shared_ptr<platform::XpcListener> listener_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::map<uid_t, std::size_t> running_;
  platform::Logger log_;
};

}  // namespace zv
