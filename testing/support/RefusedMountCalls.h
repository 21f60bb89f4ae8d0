#pragma once

#include <functional>
#include <optional>
#include <string>

namespace testing_support {

// Runs `course` in a forked child of this test process whose thread refuses listmount and
// statmount, as a service manager's filter that predates them does, and returns what the course
// returned; nothing when the filter cannot be set here. The child only: the test process keeps
// its calls. A child that died or could not say it all returns a line that says so.
std::optional<std::string> withMountCallsRefused(const std::function<std::string()>& course);

}  // namespace testing_support
