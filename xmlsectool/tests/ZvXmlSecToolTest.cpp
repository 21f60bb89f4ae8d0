/*
 * Runs the tool as a child process and judges it by its exit status, standard output and standard
 * error. Documents come either from the agent's own signature classes or from literal templates
 * that the xmlsec1 command signs, so the tool is measured against a second implementation. Keys
 * come from two sets, the agent's and a foreign one, and each test keeps its files in its own
 * temporary folder. Across the tests, status 0 means success, 1 a document that does not verify or
 * cannot be signed, 2 a command line not taken, and 3 an input that cannot be loaded.
 */
#include <gtest/gtest.h>

#include "base/server/signing/Signature.h"
#include "base/server/signing/XmlSignatureAlgorithmProvider.h"
#include "base/server/signing/tests/SigningTestMaterial.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/ProcessDumpable.h"
#include "testing/support/TempDir.h"

using namespace zv;
using signing_test::agentSet;
using signing_test::foreignSet;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

const std::string kTool = ZV_XMLSECTOOL;
constexpr std::string_view kDsig = "http://www.w3.org/2000/09/xmldsig#";

// The tool's path goes in front of the arguments. A tool that cannot be started is recorded with
// EXPECT, since ASSERT cannot be used in a function that returns a value; the caller then goes on
// with a default result.
platform::CommandResult runTool(const std::vector<std::string>& arguments) {
  std::vector<std::string> command{kTool};
  command.insert(command.end(), arguments.begin(), arguments.end());
  auto result = platform::runCommand(command);
  EXPECT_TRUE(result) << result.error();
  return result.value_or(platform::CommandResult{});
}

// A document shaped like an event envelope holding the signer's template for the algorithm.
std::string templateDocument(const XmlSignatureAlgorithm& algorithm, std::string_view body) {
  auto root = XmlElement::create("XmlEvent");
  EXPECT_TRUE(root.declareNamespace("", "http://example.com/dc/Agent/Events/"));
  EXPECT_TRUE(root.declareNamespace("i", "http://www.w3.org/2001/XMLSchema-instance"));
  root.appendElement("AgentId").setText("3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  auto holder = root.appendElement("Signature");
  auto content = root.appendElement("EventXml").appendElement("body");
  // An empty default namespace undoes the one declared at the root, so body and its text do not
  // belong to the event namespace.
  EXPECT_TRUE(content.declareNamespace("", ""));
  content.setText(body);

  // The signature algorithm is looked up by the digest method, and the reference below uses the
  // same method, so one parameter switches the whole template between SHA-1 and SHA-256.
  Signature signature(std::nullopt,
                      XmlSignatureAlgorithmProvider::makeAlgorithm(algorithm.digestMethod()));
  auto reference = std::make_shared<Reference>(algorithm.digestMethod());
  // An empty URI refers to the whole document around the signature. The enveloped transform then
  // leaves the signature itself out of the digest, which could not otherwise hold its own value.
  reference->uri = "";
  reference->transformChain.transforms.push_back(
      std::make_shared<XmlDsigEnvelopedSignatureTransform>(
          XmlTransformAlgorithm::envelopedSignature().name()));
  signature.signedInfo.references.push_back(reference);
  // The key is named by issuer and serial number; the first test looks for that issuer name in the
  // signed output.
  signature.keyInfo.clauses.push_back(
      {{{agentSet().signing.issuerName(), agentSet().signing.serialNumber()}}});
  // The signature is turned into XML only now, after its references and key clauses are set, as
  // the document receives a copy.
  holder.appendCopy(*signature.xmlElement());
  return root.tree()->document().serialize();
}

// Signs a template with the xmlsec1 command and a key of the caller's choice.
std::string signWithXmlsec1(const TempDir& dir, const std::string& templateText,
                            const testing_support::AgentCertificates& keys) {
  writeFile(dir / "xmlsec1-template.xml", templateText);
  // The certificate after the comma travels with the key, so xmlsec1 can fill the empty
  // X509Certificate element. The id option makes the Id attribute of data elements an identifier,
  // without which a reference such as "#d" would not resolve; templates without such an element
  // are unaffected.
  auto signedDocument =
      platform::runCommand({"xmlsec1", "--sign", "--privkey-pem",
                            keys.privateKey.string() + "," + keys.certificate.string(),
                            "--id-attr:Id", "data", (dir / "xmlsec1-template.xml").string()});
  EXPECT_TRUE(signedDocument && signedDocument->exitedWith(0))
      << (signedDocument ? signedDocument->standardError : signedDocument.error());
  // Empty when xmlsec1 could not be started; callers assert on the text before they rely on it.
  return signedDocument ? signedDocument->standardOutput : std::string();
}

// The empty SignatureValue and X509Certificate are places for the signer to fill. Only the
// references vary between callers, so a case differs from a good signature in what it covers and
// not in its algorithms.
std::string signatureTemplate(const std::string& references) {
  return "<Signature xmlns='" + std::string(kDsig) +
         "'><SignedInfo><CanonicalizationMethod "
         "Algorithm='http://www.w3.org/TR/2001/REC-xml-c14n-20010315'/><SignatureMethod "
         "Algorithm='http://www.w3.org/2001/04/xmldsig-more#rsa-sha256'/>" +
         references +
         "</SignedInfo><SignatureValue/><KeyInfo><X509Data><X509Certificate/>"
         "</X509Data></KeyInfo></Signature>";
}

// The transforms run in the order given, and the empty DigestValue is filled in when the template
// is signed.
std::string reference(const std::string& uri, const std::string& transforms) {
  return "<Reference URI='" + uri + "'><Transforms>" + transforms +
         "</Transforms><DigestMethod Algorithm='http://www.w3.org/2001/04/xmlenc#sha256'/>"
         "<DigestValue/></Reference>";
}

const std::string kEnveloped =
    "<Transform Algorithm='http://www.w3.org/2000/09/xmldsig#enveloped-signature'/>";

}  // namespace

// Takes one document per algorithm through signing, checking by xmlsec1, checking by the tool and
// refusal after a change, then repeats the check with the certificate in DER form.
TEST(ZvXmlSecToolTest, SignedTemplatesVerifyWithXmlsec1AndWithTheToolInBothAlgorithms) {
  TempDir dir;
  const auto& keys = agentSet().files;
  const RsaSha1XmlSignatureAlgorithm sha1;
  const RsaSha256XmlSignatureAlgorithm sha256;
  // The list's type is spelled out because the two addresses have different pointer types, from
  // which no common element type would be deduced.
  for (const XmlSignatureAlgorithm* algorithm :
       std::initializer_list<const XmlSignatureAlgorithm*>{&sha1, &sha256}) {
    // The body mixes a two-byte UTF-8 letter with characters that XML must escape, so a slip in
    // encoding or escaping between signing and checking would change the digest. The space after
    // \xA9 also ends the hexadecimal escape.
    writeFile(dir / "template.xml", templateDocument(*algorithm, "caf\xC3\xA9 <&> \"quoted\""));
    const auto signedResult =
        runTool({"sign", "--privkey", keys.privateKey.string() + "," + keys.certificate.string(),
                 (dir / "template.xml").string()});
    ASSERT_TRUE(signedResult.exitedWith(0)) << signedResult.standardError;
    const auto& document = signedResult.standardOutput;
    EXPECT_NE(document.find("<X509IssuerName>CN=" + keys.agentId), std::string::npos);
    EXPECT_TRUE(signing_test::xmlsec1Verifies(keys.certificate, document)) << algorithm->name();

    // Written again for each algorithm, so the DER checks after the loop read the last one, signed
    // with RSA-SHA256.
    writeFile(dir / "signed.xml", document);
    const auto verified = runTool(
        {"verify", "--pubkey-cert-pem", keys.certificate.string(), (dir / "signed.xml").string()});
    EXPECT_TRUE(verified.exitedWith(0)) << verified.standardError;
    EXPECT_EQ(verified.standardOutput, "");

    std::string tampered = document;
    // One letter is swapped for another, which keeps the document well-formed: the refusal has to
    // come from the verification and not from the parser.
    tampered.replace(tampered.find("caf"), 3, "cav");
    writeFile(dir / "tampered.xml", tampered);
    const auto refused = runTool({"verify", "--pubkey-cert-pem", keys.certificate.string(),
                                  (dir / "tampered.xml").string()});
    EXPECT_TRUE(refused.exitedWith(1));
    EXPECT_EQ(refused.standardOutput, "");
    EXPECT_NE(refused.standardError.find("zvxmlsectool: "), std::string::npos);
  }

  auto der = platform::runCommand({"openssl", "x509", "-in", keys.certificate.string(), "-outform",
                                   "DER", "-out", (dir / "agent.der").string()});
  ASSERT_TRUE(der && der->exitedWith(0));
  EXPECT_TRUE(runTool({"verify", "--pubkey-cert-der", (dir / "agent.der").string(),
                       (dir / "signed.xml").string()})
                  .exitedWith(0));
  // The PEM file passed as DER cannot be loaded as a certificate, which gives 3 and not the 1 of a
  // failed verification.
  EXPECT_TRUE(runTool({"verify", "--pubkey-cert-der", keys.certificate.string(),
                       (dir / "signed.xml").string()})
                  .exitedWith(3));
}

TEST(ZvXmlSecToolTest, ADocumentSignedByAnotherKeyFailsEvenCarryingThatKeysCertificate) {
  TempDir dir;
  const auto document = signWithXmlsec1(
      dir, "<doc><data>payload</data>" + signatureTemplate(reference("", kEnveloped)) + "</doc>",
      foreignSet().files);
  // Base64 of a DER certificate starts with MII when its first bytes are 30 82 and a length below
  // 16384, so this shows that the foreign certificate really is inside the document.
  ASSERT_NE(document.find("<X509Certificate>MII"), std::string::npos);
  // The signature is good under its own key. The refusal below can therefore only come from the
  // key given on the command line, which the embedded certificate must not replace.
  ASSERT_TRUE(signing_test::xmlsec1Verifies(foreignSet().files.certificate, document));
  writeFile(dir / "foreign.xml", document);
  const auto result = runTool({"verify", "--pubkey-cert-pem", agentSet().files.certificate.string(),
                               (dir / "foreign.xml").string()});
  EXPECT_TRUE(result.exitedWith(1)) << result.standardError;
  EXPECT_TRUE(runTool({"verify", "--pubkey-cert-pem", foreignSet().files.certificate.string(),
                       (dir / "foreign.xml").string()})
                  .exitedWith(0));
}

TEST(ZvXmlSecToolTest, OnlyOneEnvelopedWholeDocumentReferencePasses) {
  TempDir dir;
  writeFile(dir / "payload.xml", "<payload>detached</payload>");
  const std::string c14n =
      "<Transform Algorithm='http://www.w3.org/TR/2001/REC-xml-c14n-20010315'/>";
  const std::string excC14n = "<Transform Algorithm='http://www.w3.org/2001/10/xml-exc-c14n#'/>";
  // Each case departs from the accepted form in one respect: what the reference points to, how
  // many there are, which transforms it lists, or what is left to sign. With the signature as the
  // root, for instance, the enveloped transform removes everything.
  const struct {
    std::string name;
    std::string document;
  } cases[] = {
      {"detached", signatureTemplate(reference("file://" + (dir / "payload.xml").string(), c14n))},
      {"detached inside a document",
       "<doc>" + signatureTemplate(reference("file://" + (dir / "payload.xml").string(), c14n)) +
           "</doc>"},
      {"signature as the whole document", signatureTemplate(reference("", kEnveloped))},
      {"same-document pointer",
       "<doc><data Id='d'>payload</data>" + signatureTemplate(reference("#d", c14n)) + "</doc>"},
      {"two references",
       "<doc><data>payload</data>" +
           signatureTemplate(reference("", kEnveloped) + reference("", kEnveloped)) + "</doc>"},
      {"other canonical form", "<doc><data>payload</data>" +
                                   signatureTemplate(reference("", kEnveloped + excC14n)) +
                                   "</doc>"},
  };
  for (const auto& c : cases) {
    const auto document = signWithXmlsec1(dir, c.document, agentSet().files);
    ASSERT_FALSE(document.empty()) << c.name;
    // xmlsec1 must accept the document first. Otherwise a broken signature would also give status
    // 1, and the case would prove nothing about the tool's stricter rule.
    ASSERT_TRUE(signing_test::xmlsec1Verifies(agentSet().files.certificate, document,
                                              {"--id-attr:Id", "data"}))
        << c.name;
    writeFile(dir / "case.xml", document);
    const auto result =
        runTool({"verify", "--pubkey-cert-pem", agentSet().files.certificate.string(),
                 (dir / "case.xml").string()});
    EXPECT_TRUE(result.exitedWith(1)) << c.name << ": " << result.standardError;
  }
}

TEST(ZvXmlSecToolTest, UnreadableInputsCannotBeCheckedAndMalformedOnesDoNotVerify) {
  TempDir dir;
  const auto& keys = agentSet().files;
  writeFile(dir / "malformed.xml", "<doc><unclosed></doc>");
  writeFile(dir / "unsigned.xml", "<doc/>");
  writeFile(dir / "garbage.cer", "not a certificate");
  const auto cert = keys.certificate.string();
  const auto missing = (dir / "missing.xml").string();
  // The split is between inputs that cannot be loaded (3) and documents that were read but are
  // malformed or hold no signature (1). The files named "nothing" and "missing" are deliberately
  // never written. The row with --pubkey also names the missing document and still expects 2, so
  // the command line is judged before any file.
  const struct {
    std::vector<std::string> arguments;
    int status;
  } cases[] = {
      {{"verify", "--pubkey-cert-pem", cert, (dir / "malformed.xml").string()}, 1},
      {{"verify", "--pubkey-cert-pem", cert, (dir / "unsigned.xml").string()}, 1},
      {{"verify", "--pubkey-cert-pem", cert, missing}, 3},
      {{"verify", "--pubkey-cert-pem", (dir / "garbage.cer").string(),
        (dir / "unsigned.xml").string()},
       3},
      {{"verify", "--pubkey-cert-pem", (dir / "nothing.cer").string(),
        (dir / "unsigned.xml").string()},
       3},
      {{"sign", "--privkey", (dir / "nothing.pem").string() + "," + cert,
        (dir / "unsigned.xml").string()},
       3},
      {{"sign", "--privkey", keys.privateKey.string() + "," + (dir / "garbage.cer").string(),
        (dir / "unsigned.xml").string()},
       3},
      {{"sign", "--privkey", keys.privateKey.string() + "," + cert,
        (dir / "unsigned.xml").string()},
       1},
      {{"sign", "--privkey", keys.privateKey.string() + "," + cert, missing}, 3},
      // Command lines it does not take: the usage and status 2.
      {{"verify", "--pubkey", cert, missing}, 2},
      {{"verify"}, 2},
      {{}, 2},
  };
  for (const auto& c : cases) {
    const auto result = runTool(c.arguments);
    EXPECT_TRUE(result.exitedWith(c.status)) << ::testing::PrintToString(c.arguments) << " gave "
                                             << result.exitStatus << ": " << result.standardError;
    // In each of these cases standard output stays empty and the reason goes to standard error, so
    // a failed signing cannot be taken for a document.
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_FALSE(result.standardError.empty());
  }
}

// Run by a root daemon to sign, the tool holds the agent's private key.
TEST(ZvXmlSecToolTest, ARootRunIsNonDumpable) {
  const auto& keys = agentSet().files;
  const auto sleeper = testing_support::withoutTracing({"/bin/sleep", "30"});
  TempDir dir;
  // Only the command line is built here; the template it names is written further down, before the
  // tool is started.
  const auto signer = testing_support::withoutTracing(
      {kTool, "sign", "--privkey", keys.privateKey.string() + "," + keys.certificate.string(),
       (dir / "template.xml").string()});
  if (!sleeper || !signer) GTEST_SKIP() << "no setpriv to start programs without tracing";
  testing_support::ChildProcess baseline(*sleeper);
  // The process must already be running sleep, or the state read next could be that of the program
  // that launches it.
  ASSERT_TRUE(testing_support::waitUntilRunning(baseline.pid(), "sleep"));
  // The baseline shows that the probe can tell the difference. Without it, a process that cannot
  // be inspected, or a system where everything reads as non-dumpable, would look like success.
  const auto dumpable = testing_support::isDumpable(baseline.pid());
  if (!dumpable) GTEST_SKIP() << "needs root to look at another root process from outside";
  ASSERT_TRUE(*dumpable) << "an ordinary root process must read as dumpable";

  // A signed document far larger than a pipe holds: the tool waits in its output until read.
  writeFile(dir / "template.xml",
            templateDocument(RsaSha256XmlSignatureAlgorithm(), std::string(1 << 20, 'x')));
  testing_support::ChildProcess tool(*signer);
  // The first line proves that signing is over and output has begun. With 1 << 20 characters (1
  // MiB) in the body against a usual pipe of 64 KiB, the tool is then still blocked in writing and
  // alive to be inspected.
  ASSERT_TRUE(tool.readLine(std::chrono::seconds(30))) << tool.standardError();
  // Compared with false rather than negated, so a state that cannot be read fails the test too.
  EXPECT_EQ(testing_support::isDumpable(tool.pid()), false);
}
