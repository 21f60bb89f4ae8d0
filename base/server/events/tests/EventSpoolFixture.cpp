#include "base/server/events/tests/EventSpoolFixture.h"

#include <sys/stat.h>

namespace events_test {

std::unique_ptr<testing_support::TempDir> EventSpoolTest::material_;
std::unique_ptr<testing_support::AgentCertificates> EventSpoolTest::certificates_;

void EventSpoolTest::SetUpTestSuite() {
  material_ = std::make_unique<testing_support::TempDir>("event-certificates");
  certificates_ = std::make_unique<testing_support::AgentCertificates>(
      testing_support::AgentCertificates::create(material_->path() / "Certificates", kAgentId));
}

void EventSpoolTest::TearDownTestSuite() {
  certificates_.reset();
  material_.reset();
}

void EventSpoolTest::SetUp() {
  const auto folder = agentPath("Certificates");
  std::filesystem::create_directories(folder);
  for (const auto& file : {certificates_->privateKey, certificates_->certificate})
    std::filesystem::copy_file(file, folder / file.filename());
  certificate_ = folder / "SelfSigned.cer";
  std::filesystem::copy_file(ZV_XMLSECTOOL, agentPath("zvxmlsectool"));

  configuration_ = std::make_unique<zv::AgentConfiguration>(zv::RawConfig{});
  ASSERT_TRUE(configuration_->agentCertificate() && configuration_->agentPrivateKey());
  auto signing = zv::SigningCertificate::make(*configuration_->agentCertificate(),
                                              *configuration_->agentPrivateKey());
  ASSERT_TRUE(signing);
  signer_ = std::make_shared<zv::EventSigner>(*configuration_, *signing);
  uploader_ = std::make_shared<zv::EventUploader>(*configuration_);
  transport_ = std::make_unique<zv::EventTransport>(uploader_, signer_);
}

void EventSpoolTest::installScriptTool(const std::string& script) const {
  const auto tool = agentPath("zvxmlsectool");
  std::filesystem::remove(tool);
  testing_support::writeFile(tool, "#!/bin/sh\n" + script + "\n");
  ::chmod(tool.c_str(), 0755);
}

}  // namespace events_test
