#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/config/util/DependencyContainer.h"
#include "base/server/events/EventTransport.h"
#include "base/server/events/tests/EventSpoolFixture.h"
#include "localsecurity/recovery/AccountChangeJournal.h"
#include "localsecurity/tests/FakeServiceAccount.h"
#include "platform/process/CommandRunner.h"
#include "testing/devserver/DevServer.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/FakeMachineFacts.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"

namespace localsecurity_test {

// The local accounts of the tests, as account files below a folder:
//   users   root 0, daemon 1, ada 1000 (a full name with "<", "&", "]]>" and a control
//           character), bob 1001 (password locked), cara 1002 (expired, no change day), dan
//           1003 (no shadow entry), odd (a user id that is no number), ada again 1004;
//   groups  root 0, sudo 27 (the administrators group: ada twice, bob, the group "staff" and
//           "ghost", no one's name), ada 1000 (named like a user), staff 50 (cara, dan), empty 60;
//   policy  login.defs PASS_MAX_DAYS 90, pwquality minlen 12, pam_pwhistory remember=5,
//           faillock deny 4 and unlock_time 900.
void writeAccounts(const std::filesystem::path& folder);

// The accounts above in a folder of their own, read through the local node of their files, with
// fixed machine facts and every log line kept.
class AccountFilesTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  testing_support::ScopedMachineFacts facts;
  testing_support::TempDir accounts;
  testing_support::LogCapture log;
};

// A temporary root with the agent certificate set, the signing tool and a configuration with
// agent and platform ids, the accounts above in "/var/lib/accounts" (named by directory.json
// and in place for this process), and fixed machine facts.
class LocalSecurityTest : public events_test::EventSpoolTest {
 protected:
  static constexpr const char* kPlatformId = "0C1F3E55-7A2B-4D8E-9F60-123456789ABC";
  static constexpr const char* kPolicyId = "6B1E4C0A-2D3F-4A5B-8C9D-0E1F2A3B4C5D";

  void SetUp() override;
  void TearDown() override;

  std::filesystem::path accounts() const { return root_ / "/var/lib/accounts"; }
  // The development server in this root, trusted through the root's certificate bundle, its
  // certificate in the System keychain and named, with its URL, by the agent configuration
  // (which keeps the agent and platform ids); nothing (a test failure) when it cannot start.
  std::unique_ptr<devserver::DevServer> startTrustedServer();
  void writeRootOwned(std::string_view logical, const std::string& text) const;
  // Runs a program of the test (a client of the service) with this root; a run that could not
  // start fails the test and answers an empty result.
  platform::CommandResult runInRoot(const std::vector<std::string>& command,
                                    std::chrono::seconds timeout) const;
  std::vector<std::filesystem::path> spooledEvents() const;
  // The built core daemon in this root, where the service account's password is kept, with
  // `programs` (the test's own and the daemons) trusted as callers: started once its client item
  // database is open, or nothing (a test failure).
  std::unique_ptr<testing_support::ChildProcess> startCoreDaemon(
      const std::string& coreDaemon, const std::vector<std::string>& programs) const;
  // The daemon's shared services over this root: its configuration, its transport, a client
  // password store in memory and an account manager over the fixture accounts.
  zv::DependencyContainer& services() { return services_; }

  testing_support::ScopedMachineFacts facts_;
  // The daemon's account change journal in the agent directory.
  std::filesystem::path journalFolder() const {
    return agentPath(std::string(zv::localsecurity::AccountChangeJournal::kFolderInAgentDirectory));
  }

  std::shared_ptr<zv::EventTransport> eventTransport_;
  std::shared_ptr<zv::localsecurity::AccountChangeJournal> journal_;
  std::shared_ptr<FakeServiceAccount> serviceAccount_ = std::make_shared<FakeServiceAccount>();

 private:
  zv::DependencyContainer services_;
};

}  // namespace localsecurity_test
