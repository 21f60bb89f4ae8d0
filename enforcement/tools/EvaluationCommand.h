#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qel {

class QELConfigurator;

// "qelpolicy evaluate": one process against the loaded policy set, with stand-ins for the
// services of the enforcement service (nothing is applied, only recorded).
struct EvaluationRequest {
  std::optional<std::string> path;  // a launch of this executable
  std::optional<int> pid;           // or a running process
  std::optional<int> parentPid;
  std::optional<uid_t> uid;
  std::vector<std::string> arguments;
};

// Prints the status, the response, the policies applied in each pass, the actions with their
// policies, what the stand-ins applied and the events; 0 when the process was evaluated.
int runEvaluation(QELConfigurator& configurator, const EvaluationRequest& request);

}  // namespace qel
