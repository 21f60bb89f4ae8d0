#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/config/settings/AgentConfiguration.h"
#include "base/server/events/EventSigner.h"
#include "base/server/events/EventTransport.h"
#include "base/server/events/EventUploader.h"
#include "testing/support/AgentCertificates.h"
#include "testing/support/TestRoot.h"

namespace events_test {

inline const std::string kAgentDir = "/Library/Application Support/Velmora/Agent";
inline const std::string kAgentId = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

// A temporary root holding what a daemon's event transport needs: the agent certificate set as
// the core daemon makes it, the signing tool in the agent directory, and the configuration.
class EventSpoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  std::filesystem::path agentPath(const std::string& relative) const {
    return root_ / (kAgentDir + "/" + relative);
  }
  std::filesystem::path readyFolder() const { return agentPath("Transfer/Ready"); }
  const std::filesystem::path& certificate() const { return certificate_; }
  // Replaces the signing tool with a script.
  void installScriptTool(const std::string& script) const;

  testing_support::TestRoot root_;
  std::unique_ptr<zv::AgentConfiguration> configuration_;
  std::shared_ptr<zv::EventSigner> signer_;
  std::shared_ptr<zv::EventUploader> uploader_;
  std::unique_ptr<zv::EventTransport> transport_;

 private:
  static std::unique_ptr<testing_support::TempDir> material_;
  static std::unique_ptr<testing_support::AgentCertificates> certificates_;
  std::filesystem::path certificate_;
};

// The canonical form of a signed event's body, one element per line, for comparison with a
// golden file; each given text (a test root's path, a machine's name) is replaced by its
// stand-in.
std::string canonicalBody(const std::string& signedText,
                          const std::map<std::string, std::string>& replacements = {});

}  // namespace events_test
