#pragma once

#include "enforcement/policy/evaluation/QELPolicyEvaluationResult.h"

namespace qel {

// Whether nothing can be read from an evaluation: none was made, or it broke off. A
// configuration without policies and an ignored process are answers of their own (no policy
// applied), as they are for launches.
inline bool evaluationFailed(const QELPolicyEvaluationResult* result) {
  return !result || result->statusCode == QELPolicyEvaluationResult::kStatusException;
}

}  // namespace qel
