#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "enforcement/execution/approvals/ApprovalRequestResponse.h"
#include "enforcement/execution/web/IWebClient.h"
#include "enforcement/policy/records/QELStoredEvent.h"
#include "platform/log/Logger.h"

namespace qel {

// The approval calls to the management server (query, create, read, consume), all relative to
// the event's base URL and all blocking, and the offline approvals that stand in for them when
// the server cannot be reached and the policy allows it.
class ApprovalsWebClient {
 public:
  struct Settings {
    // Each call's wait for its answer ("approvalRequestTimeout").
    std::chrono::milliseconds requestTimeout = std::chrono::seconds(15);
    // Between two reads of a pending approval ("approvalStatusCheckInterval").
    std::chrono::milliseconds readPause = std::chrono::seconds(15);
    // The wait for a code from the core client service ("offlineApprovalCodeTimeout").
    std::chrono::milliseconds clientServiceTimeout = std::chrono::seconds(15);
    // Reads of a pending approval before giving up; the last one is the 41st.
    int readRepetitions = 40;

    static Settings fromSettings();
  };

  // Without a web client, the one the service container holds (else a new one) at each call.
  explicit ApprovalsWebClient(std::shared_ptr<IWebClient> web = nullptr,
                              Settings settings = Settings::fromSettings());

  // The server's existing approval for the event.
  ApprovalRequestResponse isAlreadyApproved(const QELStoredEvent& event) const;
  // A new approval request; when the server cannot answer and the event allows it, an offline
  // approval without a request code instead.
  ApprovalRequestResponse createNewApproval(const QELStoredEvent& event) const;
  // One read of the approval, or reads every 15 s while it is pending, 41 at most. Nothing
  // when the last read timed out.
  std::optional<ApprovalRequestResponse> isApproved(const std::string& approvalRequestId,
                                                    const QELStoredEvent& event,
                                                    bool waitUntilResponse) const;
  bool consumeApproval(const std::string& approvalRequestId, const QELStoredEvent& event) const;

  // A new request code from the core client service.
  std::optional<std::string> authCode() const;
  // An offline approval shaped like a server answer; with a request code it is kept by the
  // registered offline approval manager until verified.
  ApprovalRequestResponse createOfflineApproval(const QELStoredEvent& event,
                                                bool generateAuthCode) const;
  ApprovalRequestResponse verifyOfflineApproval(const std::string& approvalRequestId,
                                                const QELStoredEvent& event,
                                                const std::string& verifyCode) const;
  static nlohmann::json createOfflineApprovalServerResponse(
      const QELStoredEvent& event, const std::optional<std::string>& authCode);

  // The event's base URL followed by the path, each segment of an approval id escaped.
  static std::string approvalUrl(const QELStoredEvent& event, std::string_view path);
  static std::string approvalUrl(const QELStoredEvent& event, const std::string& approvalRequestId,
                                 std::string_view tail);

  const Settings& settings() const { return settings_; }

 private:
  std::shared_ptr<IWebClient> web() const;

  std::shared_ptr<IWebClient> web_;
  Settings settings_;
  platform::Logger log_;
};

}  // namespace qel
