#include "enforcement/policy/records/LaunchFacts.h"

#include <utility>

namespace qel {
namespace {

thread_local const LaunchFacts* inForce = nullptr;

}  // namespace

const LaunchFacts* LaunchFacts::current() { return inForce; }

LaunchFacts::Scope::Scope(LaunchFacts facts) : facts_(std::move(facts)), previous_(inForce) {
  inForce = &facts_;
}

LaunchFacts::Scope::~Scope() { inForce = previous_; }

}  // namespace qel
