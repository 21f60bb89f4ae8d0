/*
 * Keeps a per-thread pointer to the launch facts in force. Each Scope owns its facts and restores
 * the earlier pointer, so scopes nest and must end in reverse order, on the thread that made them.
 */
#include "enforcement/policy/records/LaunchFacts.h"

#include <utility>

namespace qel {
namespace {

thread_local const LaunchFacts* inForce = nullptr;

}  // namespace

const LaunchFacts* LaunchFacts::current() { return inForce; }

bool LaunchFacts::mustNotWait(std::int32_t pid) {
  return inForce && inForce->pid == pid && inForce->continueElsewhere;
}

LaunchFacts::Scope::Scope(LaunchFacts facts) : facts_(std::move(facts)), previous_(inForce) {
  inForce = &facts_;
}

LaunchFacts::Scope::~Scope() { inForce = previous_; }

}  // namespace qel
