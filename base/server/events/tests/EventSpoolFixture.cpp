/*
 * Prepares an agent directory with certificates, signing tool, signer, uploader and transport for
 * the event tests, and turns signed texts into a form that can be compared. The certificates are
 * made once per test suite and copied for each test, which spares a new key pair every time. SetUp
 * must place the files before it builds the configuration, because signer and transport depend on
 * the certificate and key found through it.
 */
#include "base/server/events/tests/EventSpoolFixture.h"

#include <sys/stat.h>

#include "base/xml/XmlCanonicalizer.h"
#include "base/xml/XmlDocument.h"

namespace events_test {

std::unique_ptr<testing_support::TempDir> EventSpoolTest::material_;
std::unique_ptr<testing_support::AgentCertificates> EventSpoolTest::certificates_;

void EventSpoolTest::SetUpTestSuite() {
  material_ = std::make_unique<testing_support::TempDir>("event-certificates");
  certificates_ = std::make_unique<testing_support::AgentCertificates>(
      testing_support::AgentCertificates::create(material_->path() / "Certificates", kAgentId));
}

void EventSpoolTest::TearDownTestSuite() {
  // Released in reverse order of creation: the certificate record first, then the directory
  // holding its files.
  certificates_.reset();
  material_.reset();
}

void EventSpoolTest::SetUp() {
  const auto folder = agentPath("Certificates");
  std::filesystem::create_directories(folder);
  for (const auto& file : {certificates_->privateKey, certificates_->certificate})
    std::filesystem::copy_file(file, folder / file.filename());
  certificate_ = folder / "SelfSigned.cer";
  std::filesystem::create_directories(agentPath("zvxmlsectool").parent_path());
  std::filesystem::copy_file(ZV_XMLSECTOOL, agentPath("zvxmlsectool"));

  configuration_ = std::make_unique<zv::AgentConfiguration>(zv::RawConfig{});
  // The configuration was given no values, so this confirms that both files were found at their
  // place before they are dereferenced below.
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
  // A newly written file is not executable, so the mode is set afterwards; without it the script
  // could not be started as a command.
  testing_support::writeFile(tool, "#!/bin/sh\n" + script + "\n");
  ::chmod(tool.c_str(), 0755);
}

std::string canonicalBody(const std::string& signedText,
                          const std::map<std::string, std::string>& replacements) {
  auto document = zv::XmlDocument::parse(signedText);
  // Failures come back as ordinary text, so a comparison with the expected body fails and shows
  // the reason.
  if (!document) return "unparsable: " + signedText;
  static const auto underBody = [](void*, xmlNode* node, xmlNode* parent) -> int {
    // A namespace node has no parent link of its own, so the walk up starts at the parent passed
    // in. A node counts when it is "body" or lies below it.
    for (xmlNode* at = node->type == XML_NAMESPACE_DECL ? parent : node; at; at = at->parent)
      if (at->type == XML_ELEMENT_NODE && xmlStrcmp(at->name, BAD_CAST "body") == 0) return 1;
    return 0;
  };
  auto canonical = zv::XmlCanonicalizer::canonicalForm(document->handle(), underBody, nullptr);
  if (!canonical) return "not canonical";
  std::string text;
  for (size_t at = 0; at < canonical->size(); ++at) {
    text += (*canonical)[at];
    // A line break goes between adjoining tags, so "<a><b></b></a>" becomes four lines and a
    // difference is easy to find.
    if ((*canonical)[at] == '>' && at + 1 < canonical->size() && (*canonical)[at + 1] == '<')
      text += '\n';
  }
  // The search goes on behind the inserted text, so a replacement that contains its own search
  // text is not replaced again.
  for (const auto& [from, to] : replacements)
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
      text.replace(at, from.size(), to);
  return text + "\n";
}

}  // namespace events_test
