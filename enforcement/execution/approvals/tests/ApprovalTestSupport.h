/*
 * Gives the approval tests a stored event, a web client with scripted answers, JSON replies and
 * short client settings. A test queues answers with script(), hands the client to the code under
 * test and reads sent() afterwards to see what was asked. Answers go out in the order queued,
 * whatever the request is, so a test must queue them in the order the code asks. One mutex guards
 * script, default and record together.
 */
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "enforcement/execution/approvals/ApprovalsWebClient.h"
#include "enforcement/execution/web/IWebClient.h"
#include "enforcement/policy/records/QELStoredEvent.h"

namespace approval_tests {

inline constexpr const char* kBase = "https://server.test/Agent/v1/";
inline constexpr const char* kSha1Id = "3BC0E8A0-CAA1-40E0-B705-C8D990C0BABF";
inline constexpr const char* kSha512Id = "C3E6B4C4-8F0C-4E1F-9A51-5A5D2B3E9F01";

// An event as an approval window sends it.
inline qel::QELStoredEvent event(std::optional<std::string> path = "/usr/local/bin/tool") {
  qel::QELStoredEvent stored;
  stored.filePath = std::move(path);
  stored.baseUrl = kBase;
  stored.approvalTypeId = "7F3C8E20-1D2B-4A5C-9E8F-0A1B2C3D4E5F";
  stored.executingUserSID = "S-1-5-21-1-2-3-3001";
  stored.executingUser = "alice";
  stored.agentId = "5D0C2A8E-3B1F-4C6A-9E7D-2F8B1A0C4D6E";
  stored.policyId = "A1B2C3D4-0000-4000-8000-0000000000A1";
  return stored;
}

// A web client answering from a script, one answer per request, and recording each request.
class ScriptedWebClient : public qel::IWebClient {
 public:
  struct Sent {
    std::string method;
    std::string url;
    std::string body;
  };

  // body() has text and no error, timedOut() has the time-out flag and an error, and failed() has
  // an error with the flag off.
  static Response body(std::string text) { return {std::move(text), false, std::nullopt}; }
  static Response timedOut() {
    return {std::nullopt, true, qel::QELError{"test", -1001, "The request timed out."}};
  }
  static Response failed(std::int64_t code, std::string text) {
    return {std::nullopt, false, qel::QELError{"test", code, std::move(text)}};
  }

  void script(std::vector<Response> answers) {
    // New answers go behind those not yet used, so leftovers from an earlier step are served
    // first.
    std::lock_guard lock(mutex_);
    answers_.insert(answers_.end(), answers.begin(), answers.end());
  }
  // Answered when the script has run out.
  void setDefault(Response answer) {
    std::lock_guard lock(mutex_);
    default_ = std::move(answer);
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  std::optional<std::string> baseUrl() const override { return kBase; }
  Response customRequestForUrl(const std::string& url, const std::string& method,
                               const std::string& body,
                               std::optional<std::chrono::milliseconds>) override {
    // The time limit is ignored: an answer comes at once, even one that reports a time-out.
    return next({method, url, body});
  }
  Response getRequestForUrl(const std::string& url,
                            std::optional<std::chrono::milliseconds>) override {
    return next({"GET", url, ""});
  }

 private:
  Response next(Sent request) {
    std::lock_guard lock(mutex_);
    // Recorded before an answer is picked, so sent() also counts requests that fall back to the
    // default.
    sent_.push_back(std::move(request));
    if (answers_.empty()) return default_;
    auto answer = answers_.front();
    answers_.pop_front();
    return answer;
  }

  mutable std::mutex mutex_;
  std::deque<Response> answers_;
  Response default_ = timedOut();
  std::vector<Sent> sent_;
};

// answerJson(2, "A") gives {"ApprovalRequestId":"A","Status":2}. An empty expiry leaves its key
// out altogether. The texts go in unescaped, so they must hold no quotes or backslashes.
inline std::string answerJson(int status, const std::string& id = "APPROVAL-1",
                              const std::string& expiry = "") {
  return "{\"ApprovalRequestId\":\"" + id + "\",\"Status\":" + std::to_string(status) +
         (expiry.empty() ? "" : ",\"ExpiryTime\":\"" + expiry + "\"") + "}";
}

inline qel::ApprovalsWebClient::Settings quickSettings() {
  qel::ApprovalsWebClient::Settings settings;
  settings.requestTimeout = std::chrono::seconds(5);
  settings.readPause = std::chrono::milliseconds(1);
  settings.clientServiceTimeout = std::chrono::milliseconds(1500);
  return settings;
}

}  // namespace approval_tests
