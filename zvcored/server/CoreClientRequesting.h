#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/server/transport/EmptyResponse.h"
#include "base/server/transport/ServerCallError.h"
#include "zvcored/clientitems/ClientItem2.h"
#include "zvcored/clientitems/ClientItemDigest.h"
#include "zvcored/tasks/records/PendingTaskExecutionInstance.h"
#include "zvcored/tasks/records/TaskExecutionInstanceStatus.h"

namespace zv {

// The core daemon's calls to the management server. Each client carries the bearer token
// signed when it was made, so a caller makes a new one for every exchange.
class CoreClientRequesting {
 public:
  using Date = std::chrono::system_clock::time_point;
  template <typename T>
  using Result = std::expected<T, ServerCallError>;

  virtual ~CoreClientRequesting() = default;

  // GET "applicablePolicies": the digests of the policies that apply to this agent.
  virtual Result<std::vector<ClientItemDigest>> applicablePolicies() const = 0;
  // GET "clientItemDigests" with "modifiedAfter" in whole seconds since 1970 ("0" without a
  // time): the digests of the items changed after it.
  virtual Result<std::vector<ClientItemDigest>> clientItemDigests(
      const std::optional<Date>& modifiedAfter) const = 0;
  // POST "clientItems" with the ids as a JSON array: the items, in the server's order.
  virtual Result<std::vector<ClientItem2>> clientItems(const std::vector<Uuid>& ids) const = 0;
  // GET "tasks": the task instances pending for this agent. One instance that does not decode
  // fails the whole reply.
  virtual Result<std::vector<tasks::PendingTaskExecutionInstance>> tasks() const = 0;
  // POST "taskStatus" with the statuses as one JSON array; the reply is not read.
  virtual Result<EmptyResponse> taskStatus(
      const std::vector<tasks::TaskExecutionInstanceStatus>& statuses) const = 0;
};

// Makes a new server client for each exchange, or says why it cannot.
using CoreClientRequestMaker =
    std::function<std::expected<std::unique_ptr<CoreClientRequesting>, ServerCallError>()>;

}  // namespace zv
