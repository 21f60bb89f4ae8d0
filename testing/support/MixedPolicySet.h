#pragma once

#include <string>
#include <vector>

#include "testing/support/ClientItemFixtureDatabase.h"

namespace testing_support {

// A policy set for timing evaluations: `count` application-control policies, each with one
// positive filter of its own and the one deny action, the filter kinds in rotation (folder,
// file name, name pattern, SHA-1 hash, hash set, file existence, owner, Mach-O type, command
// line, local account, time of day, bundle name, download origin, parent folder). None of them
// matches any real program, so every evaluation walks every policy. No rating filter. Policies
// for all processes are asked for root's launches too (others only for a user's).
struct MixedPolicySet {
  std::vector<ClientItemFixtureDatabase::Item> items;
  std::vector<std::string> policyIds;

  static MixedPolicySet make(int count, bool forAllProcesses = false);
};

}  // namespace testing_support
