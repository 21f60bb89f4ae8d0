#pragma once

#include <string>

#include "base/config/util/Uuid.h"

namespace zv {

// The pending just-in-time administrator request: the policy that asks for administrator
// rights and that policy's action.
struct ClientItemJitAdminRequest {
  Uuid policyId;
  Uuid actionId;

  // "Client Item JIT Admin Request" and one line per field.
  std::string description() const;

  friend bool operator==(const ClientItemJitAdminRequest&,
                         const ClientItemJitAdminRequest&) = default;
};

}  // namespace zv
