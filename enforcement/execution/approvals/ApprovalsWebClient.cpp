/*
 * Carries the approval calls over HTTP and turns their outcomes into values the caller can
 * inspect. Each call builds its URL with approvalUrl, gets a client from web() and waits up to
 * requestTimeout for the answer; request bodies come from ApprovalRequestBodies, and JSON answers
 * go through parseBody. The result is an ApprovalRequestResponse made from a parsed object or an
 * error message, except that consuming an approval yields only a bool. Reading an approval can
 * loop with pauses in between, and creating one can switch to an offline approval when the call
 * fails.
 */
#include "enforcement/execution/approvals/ApprovalsWebClient.h"

#include <fmt/format.h>

#include <thread>

#include "base/config/settings/TimingSettings.h"
#include "enforcement/execution/approvals/ApprovalRequestBodies.h"
#include "enforcement/execution/web/QELWebClient.h"
#include "enforcement/policy/log/QelLogCategories.h"
#include "enforcement/policy/services/ServiceContainer.h"

namespace qel {
namespace {

// The cast truncates toward zero, so any part below one millisecond is lost.
std::chrono::milliseconds setting(std::string_view key, std::chrono::milliseconds fallback) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      zv::TimingSettings::seconds(key, fallback));
}

// An id from the server becomes one path segment whatever it holds: only letters, digits and
// "-_~" stay as they are, so no id can climb out of its route or add a query.
std::string pathSegment(const std::string& text) {
  std::string escaped;
  // The byte is unsigned because std::isalnum is undefined for negative values, and so that a byte
  // above 0x7F prints as two hex digits. "a/b" becomes "a%2Fb", and a dot becomes "%2E".
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '~')
      escaped += static_cast<char>(c);
    else
      escaped += fmt::format("%{:02X}", c);
  }
  return escaped;
}

// Exactly one member is set: the value on success, the parser's text on failure. A parsed JSON
// null counts as success, so object is then set but holds null.
struct Parsed {
  std::optional<nlohmann::json> object;
  std::optional<std::string> error;
};

// Turns the parser's exception into a value that callers can branch on. Empty text is not valid
// JSON, so an empty body gives an error too.
Parsed parseBody(const std::string& body) {
  try {
    return {nlohmann::json::parse(body), std::nullopt};
  } catch (const nlohmann::json::exception& error) {
    return {std::nullopt, std::string(error.what())};
  }
}

}  // namespace

// The member defaults double as the fallbacks for the lookups. readRepetitions is not looked up
// and keeps its default.
ApprovalsWebClient::Settings ApprovalsWebClient::Settings::fromSettings() {
  Settings settings;
  settings.requestTimeout = setting("approvalRequestTimeout", settings.requestTimeout);
  settings.readPause = setting("approvalStatusCheckInterval", settings.readPause);
  settings.clientServiceTimeout =
      setting("offlineApprovalCodeTimeout", settings.clientServiceTimeout);
  return settings;
}

ApprovalsWebClient::ApprovalsWebClient(std::shared_ptr<IWebClient> web, Settings settings)
    : web_(std::move(web)), settings_(settings), log_(qelLogger(LogCategory::approvalsWebClient)) {}

// Without a given client the choice is made anew at each call, so one registered in the container
// later serves the next request. The returned pointer keeps the client alive while that request
// runs.
std::shared_ptr<IWebClient> ApprovalsWebClient::web() const {
  if (web_) return web_;
  if (auto registered = ServiceContainer::getService<IWebClient>()) return registered;
  return std::make_shared<QELWebClient>();
}

// Base and path are joined as they are, so the base has to bring its own trailing slash. Without a
// base URL the result is just the path, such as "approvalsQuery".
std::string ApprovalsWebClient::approvalUrl(const QELStoredEvent& event, std::string_view path) {
  return event.baseUrl.value_or("") + std::string(path);
}

// Only the id is escaped; the tail goes in as written, so its slash stays a separator. Id "a/b"
// with tail "/consumptions" adds "approvals/a%2Fb/consumptions" to the base.
std::string ApprovalsWebClient::approvalUrl(const QELStoredEvent& event,
                                            const std::string& approvalRequestId,
                                            std::string_view tail) {
  return approvalUrl(event, "approvals/" + pathSegment(approvalRequestId) + std::string(tail));
}

// Each branch sets exactly one of object and message, and an exception from building the body or
// from the call ends up as a message as well.
ApprovalRequestResponse ApprovalsWebClient::isAlreadyApproved(const QELStoredEvent& event) const {
  const auto url = approvalUrl(event, "approvalsQuery");
  log_.debug("Approvals query URL = {}", url);
  std::optional<nlohmann::json> object;
  std::optional<std::string> message;
  try {
    const auto body = ApprovalRequestBodies::generateHttpBodyFromEvent(
        event, ApprovalRequestBodies::kRequestsQuery);
    const auto answer = web()->customRequestForUrl(url, "POST", body, settings_.requestTimeout);
    if (answer.error) {
      message = answer.timedOut ? "Existing approval request failed (request timeout)"
                                : "Existing approval request failed: " + answer.error->description;
    } else if (!answer.data || answer.data->empty()) {
      // Tested before parsing, so an empty answer gets its own message instead of a parser error.
      message = "Server response to existing approval request is empty";
    } else if (auto parsed = parseBody(*answer.data); parsed.error) {
      message = "Failed parsing server response: " + *parsed.error;
      log_.error("{}", *message);
    } else {
      object = std::move(parsed.object);
    }
  } catch (const std::exception& error) {
    message = std::string("Fatal exception checking for existing approval: ") + error.what();
    log_.error("{}", *message);
  }
  return ApprovalRequestResponse(std::move(object), std::move(message));
}

ApprovalRequestResponse ApprovalsWebClient::createNewApproval(const QELStoredEvent& event) const {
  const auto url = approvalUrl(event, "approvals");
  log_.debug("Create approval request URL = {}", url);
  std::string body;
  try {
    body = ApprovalRequestBodies::generateHttpBodyFromEvent(
        event, ApprovalRequestBodies::kRequestApproval);
  } catch (const ApprovalBodyError& error) {
    log_.error("{}", error.what());
    // Nothing has been sent yet, and the offline fallback is not tried: it builds the same kind of
    // body.
    return ApprovalRequestResponse::withErrorMessage(error.what());
  }
  const auto answer = web()->customRequestForUrl(url, "POST", body, settings_.requestTimeout);
  if (answer.error) {
    const auto message = answer.timedOut
                             ? std::string("Create approval request failed (request timeout)")
                             : "Create approval request failed: " + answer.error->description;
    // Applies to any reported error, not just a timeout. With false no request code is fetched,
    // and the approval is not handed to the offline manager.
    if (event.offlineApprovalFallbackAllowed == true) return createOfflineApproval(event, false);
    return ApprovalRequestResponse(std::nullopt, message);
  }
  // Empty text passes this test and is reported by the parser below instead.
  if (!answer.data) {
    // A body "null" reaches the parser as no body at all.
    return ApprovalRequestResponse(
        std::nullopt, "Fatal exception for check is approved: the server answered no data");
  }
  auto parsed = parseBody(*answer.data);
  if (parsed.error) {
    log_.error("Failed parsing server response: {}", *parsed.error);
    log_.debug("SERVER RESPONSE = {}", *answer.data);
    return ApprovalRequestResponse(std::nullopt,
                                   "Failed parsing server response: " + *parsed.error);
  }
  return ApprovalRequestResponse(std::move(parsed.object), std::nullopt);
}

std::optional<ApprovalRequestResponse> ApprovalsWebClient::isApproved(
    const std::string& approvalRequestId, const QELStoredEvent& event,
    bool waitUntilResponse) const {
  const auto url = approvalUrl(event, approvalRequestId, "");
  log_.debug("Approvals with requestId request URL = {}", url);
  std::optional<ApprovalRequestResponse> answer;
  std::int32_t status = ApprovalRequestResponse::kPending;
  for (int repetitions = 0;; ++repetitions) {
    log_.debug("Checking approval status");
    const auto reply = web()->getRequestForUrl(url, settings_.requestTimeout);
    if (reply.error && reply.timedOut) {
      log_.info(
          "There is a timeout error from the server. Setting approval to nil and approvalStatus "
          "to pending.");
      // Drops the answer of an earlier read, so the result reflects the last read alone; the
      // pending status lets the loop go on.
      answer.reset();
      status = ApprovalRequestResponse::kPending;
    } else if (reply.error) {
      answer = ApprovalRequestResponse::withErrorMessage("Check is approved failed: " +
                                                         reply.error->description);
      // Whether an error ends the loop depends on the status that the response reports for it.
      status = answer->approvalStatus();
    } else {
      std::optional<std::string> message;
      // Missing data is parsed as empty text and becomes a parse error, while the body "null"
      // parses and gets the "no results" message.
      auto parsed = parseBody(reply.data.value_or(""));
      if (parsed.error)
        message = "Failed parsing server response: " + *parsed.error;
      else if (!parsed.object || parsed.object->is_null())
        message = "Approval requests returned no results";
      // The move has to follow the checks above, which still look at parsed.object.
      answer = ApprovalRequestResponse(std::move(parsed.object), std::move(message));
      status = answer->approvalStatus();
    }
    if (status != ApprovalRequestResponse::kPending) break;
    if (!waitUntilResponse) {
      log_.info("Not waiting for approval status to be non-pending, returning.");
      break;
    }
    // Tested after the read, so a limit of 40 allows reads at counts 0 to 40, with 40 pauses
    // between them. At 15 seconds each the pauses add up to 600 seconds, plus the time the reads
    // take.
    if (repetitions >= settings_.readRepetitions) {
      log_.error("Timeout waiting for approval response. Please contact your administrator.");
      // When the last read timed out there is no answer to mark, and the caller gets nothing.
      if (answer) answer->approvalDidTimeOutWithMessage("Timeout waiting for approval response");
      break;
    }
    log_.info("Sleeping for 15 seconds before checking for approval status");
    // Holds up the calling thread, so a caller on a shared queue passes false for
    // waitUntilResponse and repeats the call itself, as QELEventRequest does.
    std::this_thread::sleep_for(settings_.readPause);
  }
  return answer;
}

// True means that the call reported no error; the body of the answer is not examined.
bool ApprovalsWebClient::consumeApproval(const std::string& approvalRequestId,
                                         const QELStoredEvent& event) const {
  const auto url = approvalUrl(event, approvalRequestId, "/consumptions");
  std::string body;
  try {
    body = ApprovalRequestBodies::generateConsumeApprovalHttpBodyFromEvent(event);
  } catch (const ApprovalBodyError& error) {
    log_.error("Consume approval request '{}' failed: {}", approvalRequestId, error.what());
    return false;
  }
  const auto answer = web()->customRequestForUrl(url, "POST", body, settings_.requestTimeout);
  if (!answer.error) return true;
  if (answer.timedOut)
    log_.error("Consume approval request '{}' failed (request timeout).", approvalRequestId);
  else
    log_.error("Consume approval request '{}' failed: {}", approvalRequestId,
               answer.error->description);
  return false;
}

}  // namespace qel
