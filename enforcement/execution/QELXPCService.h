#pragma once

#include <cstdint>
#include <string>

namespace qel {

// One launch of a settings service: its bundle identifier, its process, and the process that
// asked the launcher for it (System Settings or another tracked service).
class QELXPCService {
 public:
  QELXPCService(std::string name, std::int32_t pid, std::int32_t requestorPid)
      : name_(std::move(name)), pid_(pid), requestorPid_(requestorPid) {}

  const std::string& name() const { return name_; }
  std::int32_t pid() const { return pid_; }
  std::int32_t requestorPid() const { return requestorPid_; }
  std::string description() const;

  friend bool operator==(const QELXPCService&, const QELXPCService&) = default;

 private:
  std::string name_;
  std::int32_t pid_;
  std::int32_t requestorPid_;
};

}  // namespace qel
