#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/security/Certificate.h"
#include "base/security/PrivateKey.h"
#include "base/server/signing/SigningCertificate.h"
#include "testing/support/AgentCertificates.h"

// Certificate sets made once per test program, exactly as the core daemon makes the agent's.
namespace signing_test {

struct CertificateSet {
  testing_support::AgentCertificates files;
  zv::SigningCertificate signing;
};

const CertificateSet& agentSet();
// Another key and certificate with the same common name as the agent's.
const CertificateSet& foreignSet();

// Whether the Debian xmlsec1 command verifies the document with the key of that certificate.
bool xmlsec1Verifies(const std::filesystem::path& certificate, const std::string& document,
                     const std::vector<std::string>& moreArguments = {});

}  // namespace signing_test
