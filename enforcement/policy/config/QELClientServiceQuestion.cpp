/*
 * Turns an asynchronous client service call into a blocking one: the question goes out over a
 * fresh connection, and the caller waits on a future that a reply or an error fulfils.
 */
#include "enforcement/policy/config/QELClientServiceQuestion.h"

#include <atomic>
#include <future>
#include <memory>

#include "enforcement/policy/config/QELClientXPCConnection.h"

namespace qel {

QELClientServiceQuestion::Answer QELClientServiceQuestion::ask(const Ask& question,
                                                               std::chrono::milliseconds timeout) {
  auto connection = QELClientXPCConnection::clientXPCConnection();
  // Held by shared pointers that both handlers copy, because a reply can arrive after the
  // time-out, when this call's own locals are gone.
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = answer->get_future();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // The reply and the error handler may both run (an error after a late reply); the first wins.
  const auto settle = [answer, answered](std::optional<std::string> text) {
    if (!answered->exchange(true)) answer->set_value(std::move(text));
  };
  const auto proxy = connection->remoteObjectProxy([settle](const auto&) { settle(std::nullopt); });
  question(proxy,
           TextReply([settle](std::optional<std::string> text) { settle(std::move(text)); }));
  Answer result;
  if (future.wait_for(timeout) == std::future_status::ready)
    result.text = future.get();
  else
    result.timedOut = true;
  connection->invalidate();
  return result;
}

}  // namespace qel
