#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zv {

struct SystemConfigError {
  enum class Kind { bootVolumeNameUnavailable, computerNameUnavailable, hostnameUnavailable };
  Kind kind;
  std::string reason;  // for bootVolumeNameUnavailable
  std::string description() const;
};

// A snapshot of machine facts for registration and inventory.
class SystemConfig {
 public:
  // Values given are kept as they are; only absent ones are looked up (boot volume, computer
  // name, host name, domain, in that order). Fails only for the boot volume or computer name.
  static std::expected<SystemConfig, SystemConfigError> make(
      std::optional<std::string> bootVolume = std::nullopt,
      std::optional<std::string> computerName = std::nullopt,
      std::optional<std::string> domainName = std::nullopt,
      std::optional<std::string> hostname = std::nullopt);

  static std::expected<std::string, SystemConfigError> computerName();
  static std::expected<std::string, SystemConfigError> bootVolume();
  // Never fails: "localhost" (or "localhost.localdomain" untrimmed) when no name is set.
  static std::string getHostname(bool trimmingDomain);
  // The directory domain the search path names, or absent.
  static std::optional<std::string> domainName();

  const std::string& bootVolumeName() const { return bootVolume_; }
  const std::string& computerNameValue() const { return computerName_; }
  const std::optional<std::string>& domainNameValue() const { return domainName_; }
  const std::string& hostname() const { return hostname_; }

 private:
  std::string bootVolume_;
  std::string computerName_;
  std::optional<std::string> domainName_;
  std::string hostname_;
};

// The domain of the first search-path entry "/Active Directory/<domain>/...", or absent.
std::optional<std::string> domainFromSearchPath(const std::vector<std::string>& entries);
// The first label of a host name (dots around it ignored); a name of only dots stays whole.
std::string trimHostDomain(const std::string& name);

}  // namespace zv
