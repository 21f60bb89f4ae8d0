#pragma once

#include <string>

namespace platform {

// What launchctl answers for a bootstrap or a boot-out: its exit status and its error output.
// 0 is done; 36 (an operation already in progress: the job is loaded) counts as done as well;
// a boot-out of a job that is not loaded has a status of its own; any other status failed.
struct LaunchctlAnswer {
  static constexpr int kSucceeded = 0;
  static constexpr int kAlreadyInProgress = 36;
  static constexpr int kNotLoaded = 113;
  static constexpr int kFailed = 5;

  int status = kSucceeded;
  std::string errorText;

  static LaunchctlAnswer done() { return {}; }
  static LaunchctlAnswer failed(std::string errorText) { return {kFailed, std::move(errorText)}; }
  static LaunchctlAnswer notLoaded(std::string errorText = "Could not find specified service") {
    return {kNotLoaded, std::move(errorText)};
  }

  bool succeeded() const { return status == kSucceeded || status == kAlreadyInProgress; }
  bool isNotLoaded() const { return status == kNotLoaded; }
  // The service manager's own words for a status, whatever the error output said: its statuses
  // are system error numbers but for a service that is not loaded.
  static std::string statusText(int status);
  // "<status>: <error text>", as launchctl reports a failure.
  std::string description() const;

  friend bool operator==(const LaunchctlAnswer&, const LaunchctlAnswer&) = default;
};

}  // namespace platform
