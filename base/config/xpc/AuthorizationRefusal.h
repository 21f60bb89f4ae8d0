#pragma once

#include "platform/xpc/XpcError.h"

namespace zv {

// The error the core daemon answers a privileged operation with when the caller holds no grant
// (and a wrong name or password with): kAuthorizationDenied in its domain, described as
// "Authorization failed: The authorization was denied.".
platform::XpcError authorizationDenial();

// Whether an answer's error is that refusal rather than a failure of the connection.
bool isAuthorizationDenial(const platform::XpcError& error);

}  // namespace zv
