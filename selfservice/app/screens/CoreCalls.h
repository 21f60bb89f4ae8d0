#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/server/records/ClientItemSummary.h"
#include "selfservice/core/authorization/Authorizer.h"
#include "selfservice/core/screens/command/Completion.h"
#include "selfservice/core/state/CoreDaemonClient.h"

namespace wrenfield::shell {

// The screens' calls to the core daemon, each on a connection of its own: the privileged ones
// present the authorization's live token first. Replies come back on the main executor; a
// failed call answers nothing (the screens never show why).
class CoreCalls {
 public:
  CoreCalls(MainExecutor main, Authorizer& authorizer)
      : client_(std::move(main)), authorizer_(authorizer) {}

  void registerAgent(Completion<Reply> done) const;
  void setUrl(std::optional<std::string> url, std::optional<std::string> installCode,
              Completion<Reply> done) const;
  void sendEvents(Completion<Reply> done) const;
  void updateClientItems(Completion<std::optional<std::vector<zv::ClientItemSummary>>> done) const;
  void runSchedule(zv::Uuid scheduleId, Completion<Reply> done) const;
  void exportLogs(std::string fileUrl, Completion<Reply> done) const;
  void setDiagnosticLogging(bool enabled, Completion<Reply> done) const;
  // Not privileged; a failure carries the error's description for the log.
  void isDiagnosticLoggingEnabled(Completion<std::expected<bool, std::string>> done) const;

 private:
  template <typename T, typename Body>
  void privileged(Body body, Completion<std::optional<T>> done) const {
    // GCC 12 takes the value of a result that holds an error for maybe uninitialized once
    // std::function has moved the result in; it is read only after the check that it holds one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    client_.call<T>(authorizer_.token(), std::move(body),
                    [done = std::move(done)](zv::XPCResult<T> result) {
                      done(result ? std::optional<T>(std::move(*result)) : std::nullopt);
                    });
#pragma GCC diagnostic pop
  }

  CoreDaemonClient client_;
  Authorizer& authorizer_;
};

}  // namespace wrenfield::shell
