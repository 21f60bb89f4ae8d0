#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace trelvan {

// The enforcement service's extension identifier, as the application's command line asks for it.
inline constexpr std::string_view kEnforcementExtensionIdentifier = "com.quarvent.qeld";

enum class SystemExtensionAction { activate, deactivate };

// What the system answers one request, on a thread of the backend's choosing.
class SystemExtensionRequestDelegate {
 public:
  virtual ~SystemExtensionRequestDelegate() = default;
  virtual void requestNeedsUserApproval(const std::string& identifier) = 0;
  virtual void requestDidFinish(const std::string& identifier, long result) = 0;
  // `code` is the system's error code: 2 and up.
  virtual void requestDidFail(const std::string& identifier, int code,
                              const std::string& description) = 0;
};

// One activation or deactivation request, submitted once.
class SystemExtensionRequest {
 public:
  virtual ~SystemExtensionRequest() = default;
  virtual const std::string& identifier() const = 0;
  // Returns at once; the delegate hears the outcome later and must outlive the request's work.
  virtual void submit(std::shared_ptr<SystemExtensionRequestDelegate> delegate) = 0;
};

// Asks the system to activate or deactivate an extension of the application.
class SystemExtensionRequests {
 public:
  virtual ~SystemExtensionRequests() = default;
  // The request, or nothing when the system makes none for the identifier.
  virtual std::unique_ptr<SystemExtensionRequest> request(SystemExtensionAction action,
                                                          const std::string& identifier) = 0;
};

}  // namespace trelvan
