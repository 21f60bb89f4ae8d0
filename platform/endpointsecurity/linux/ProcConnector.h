#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <system_error>

#include "platform/io/UniqueFd.h"

namespace platform::es {

// The kernel's process connector: a netlink socket that reports every exec and exit of the
// machine. Needs root. Exits of single threads are not reported, only those of whole processes.
class ProcConnector {
 public:
  struct Event {
    enum class Kind { Exec, Exit };
    Kind kind = Kind::Exec;
    pid_t pid = 0;
    int exitStatus = 0;
  };

  static std::expected<ProcConnector, std::error_code> open();

  int fd() const { return socket_.get(); }
  // Reads what is waiting without blocking and hands each event over. Returns false when the
  // kernel dropped events because the socket's queue was full (the caller must look again at
  // every process it keeps state for).
  bool drain(const std::function<void(const Event&)>& handle);

 private:
  explicit ProcConnector(UniqueFd socket) : socket_(std::move(socket)) {}
  UniqueFd socket_;
};

}  // namespace platform::es
