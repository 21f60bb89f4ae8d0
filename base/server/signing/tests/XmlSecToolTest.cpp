/*
 * Drives XmlSecTool against a shell script that takes the place of the real zvxmlsectool, so no
 * signature is computed here. Each test installs a script with a chosen output and exit status,
 * runs a sign or verify call, and then reads the files the script left under the test root to see
 * what it was given. The driver looks the tool up by path on each run, so a test can replace or
 * delete the script while keeping the same driver. The tests cover the command line, the mapping
 * of outcomes to errors, the choice of server certificate and the removal of input files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/config/settings/AgentConfiguration.h"
#include "base/security/SecurityUtilities.h"
#include "base/server/signing/XmlSecTool.h"
#include "base/server/signing/tests/SigningTestMaterial.h"
#include "platform/keychain/linux/LinuxKeychainServices.h"
#include "testing/support/TestRoot.h"

using namespace zv;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

const std::string kAgentDir = "/Library/Application Support/Velmora/Agent";

// The driver gets its temporary folder from temporary_, apart from root_, so a test can check that
// folder for leftovers without seeing the script's own records.
class XmlSecToolTest : public ::testing::Test {
 protected:
  // A stand-in tool: records its arguments, a copy of its input (the last argument) and the
  // mode of the input's folder, prints `out` and `err`, and exits with `status`.
  void installTool(const std::string& out, const std::string& err = "", int status = 0) {
    const auto tool = root_ / (kAgentDir + "/zvxmlsectool");
    writeFile(tool, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" +
                        (root_.path() / "arguments").string() +
                        "\"\nfor last; do :; done\ncat \"$last\" > \"" +
                        (root_.path() / "input").string() + "\"\nstat -c %a \"${last%/*}\" > \"" +
                        (root_.path() / "folder-mode").string() + "\"\nprintf '" + out +
                        "'\nprintf '" + err + "' >&2\nexit " + std::to_string(status) + "\n");
    ::chmod(tool.c_str(), 0755);
  }
  // One argument per line, as the script wrote them; an argument containing a newline would come
  // back as two.
  std::vector<std::string> lastArguments() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(root_.path() / "arguments"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // EXPECT is used because ASSERT returns without a value, which a function with a result cannot
  // do.
  std::unique_ptr<XmlSecTool> driver() {
    auto made = XmlSecTool::create(configuration_, {.temporaryFolder = temporary_.path()});
    EXPECT_TRUE(made) << made.error().description();
    return std::move(*made);
  }

  testing_support::TestRoot root_;
  testing_support::TempDir temporary_;
  AgentConfiguration configuration_{RawConfig{}};
};

}  // namespace

TEST_F(XmlSecToolTest, SigningRunsTheFixedCommandLineAndGivesTheOutputByteForByte) {
  // The script prints a newline and two spaces after the element; the comparison below fails if
  // the driver trims the end of the output.
  installTool("<signed/>\\n  ");
  auto tool = driver();
  const auto signedText = tool->sign("<doc/>");
  ASSERT_TRUE(signedText) << signedText.error().description();
  EXPECT_EQ(*signedText, "<signed/>\n  ");
  const auto certificates = root_ / (kAgentDir + "/Certificates");
  const auto arguments = lastArguments();
  ASSERT_EQ(arguments.size(), 4u);
  EXPECT_EQ(arguments[0], "sign");
  EXPECT_EQ(arguments[1], "--privkey");
  // Key and certificate travel as one argument joined by a comma, key first, which is why four
  // arguments are expected and not five.
  EXPECT_EQ(arguments[2], (certificates / "SelfSigned.pem").string() + "," +
                              (certificates / "SelfSigned.cer").string());
  // rfind from position 0 tests for a prefix: the input lies under the configured temporary
  // folder, and the rest of its path is left open.
  EXPECT_EQ(arguments[3].rfind((temporary_ / "zvxmlsectool-").string(), 0), 0u);
  EXPECT_EQ(readFile(root_.path() / "input"), "<doc/>");

  installTool("");
  // Empty output with status 0 is a successful result holding an empty text, not an error.
  EXPECT_EQ(tool->sign("<doc/>"), "");
}

TEST_F(XmlSecToolTest, FailuresCarryTheStatusAndBothOutputs) {
  installTool("out", "err", 1);
  auto tool = driver();
  const auto failed = tool->sign("<doc/>");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, XmlSecToolError::Code::toolFailed);
  EXPECT_EQ(failed.error().description(),
            "The zvxmlsectool command exited with status 1; stdout:\nout\nstderr:\nerr");

  // The octal escapes print the bytes FF and FE, which cannot occur in UTF-8; the error then
  // carries an empty standard output instead of raw bytes.
  installTool("\\377\\376 not text", "", 1);
  EXPECT_EQ(tool->sign("<doc/>").error().standardOutput, "");

  // With the tool gone the caller still gets toolFailed, with exit code 2 and some text in
  // standardError, so a failed start needs no separate handling.
  std::filesystem::remove(root_ / (kAgentDir + "/zvxmlsectool"));
  const auto missing = tool->sign("<doc/>");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, XmlSecToolError::Code::toolFailed);
  EXPECT_EQ(missing.error().exitCode, 2);
  EXPECT_FALSE(missing.error().standardError.empty());
}

TEST_F(XmlSecToolTest, VerificationFailsOnlyWhenTheFirstLineIsOk) {
  auto tool = driver();
  // With status 0 only the first line counts, and it must be exactly OK to give
  // verificationFailed. In "OK\r\nmore" the carriage return is ignored, so it matches; "OKAY" does
  // not, nor does "\nOK\n", whose first line is empty. A nonzero status is toolFailed even without
  // output.
  const struct {
    std::string out;
    int status;
    std::optional<XmlSecToolError::Code> failure;
  } cases[] = {
      {"", 0, std::nullopt},
      {"OK\\n", 0, XmlSecToolError::Code::verificationFailed},
      {"OK", 0, XmlSecToolError::Code::verificationFailed},
      {"OK\\r\\nmore", 0, XmlSecToolError::Code::verificationFailed},
      {"OKAY\\n", 0, std::nullopt},
      {"\\nOK\\n", 0, std::nullopt},
      {"", 1, XmlSecToolError::Code::toolFailed},
      {"", 3, XmlSecToolError::Code::toolFailed},
  };
  for (const auto& c : cases) {
    installTool(c.out, "", c.status);
    const auto result = tool->verifySelfSigned("<doc/>");
    // Success is turned into an empty optional, so that one comparison covers both passing and
    // failing cases.
    EXPECT_EQ(result ? std::nullopt : std::optional(result.error().code), c.failure) << c.out;
    // Only a document the tool looked at and rejected counts as refused.
    if (!result) {
      // Status 1 and the OK line with status 0 count as a refused document; status 3 does not,
      // although its code is toolFailed just as for status 1.
      EXPECT_EQ(result.error().documentRefused(), c.status != 3) << c.out;
    }
  }
  // These are the arguments of the last case; the script records them before it exits with status
  // 3.
  const auto arguments = lastArguments();
  EXPECT_EQ(arguments[1], "--pubkey-cert-pem");
  EXPECT_EQ(arguments[2], (root_ / (kAgentDir + "/Certificates/SelfSigned.cer")).string());
}

TEST_F(XmlSecToolTest, ServerSignedTextsAreCheckedAgainstTheCurrentServerCertificate) {
  installTool("");
  auto tool = driver();
  testing_support::LogCapture log;
  // The fresh configuration has no server thumbprint yet. The code is verificationFailed, yet
  // documentRefused is false, because the document itself was never judged.
  auto none = tool->verifyServerSigned("<doc/>");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, XmlSecToolError::Code::verificationFailed);
  EXPECT_EQ(none.error().standardError, "Failed to load server certificate");
  EXPECT_FALSE(none.error().documentRefused());
  EXPECT_TRUE(log->contains("Failed to load server certificate data from agent configuration"));

  // The thumbprint becomes a file name in the certificates folder, as the paths below show, so a
  // text that climbs out of that folder must fail.
  configuration_.updateCurrentServerCertificateThumbprint("../../etc/passwd");
  EXPECT_FALSE(tool->verifyServerSigned("<doc/>"));

  // In the keychain only: written to the certificates folder in DER form, then used.
  testing_support::TempDir home("home");
  // The shared keychain services belong to the whole process; they are pointed at a temporary home
  // here and reset below once the keychain part is done.
  platform::KeychainServices::setShared(std::make_shared<platform::LinuxKeychainServices>(
      platform::KeychainUser{12345, 12345, home.path()}));
  const auto& server = signing_test::foreignSet().signing.certificate();
  ASSERT_TRUE(SecurityUtilities::addCertificate(server.data(), platform::PreferenceDomain::System));
  configuration_.updateCurrentServerCertificateThumbprint(server.sha1Fingerprint());
  const auto file = root_ / (kAgentDir + "/Certificates/" + server.sha1Fingerprint() + ".cer");
  std::filesystem::create_directories(file.parent_path());
  const auto fromKeychain = tool->verifyServerSigned("<doc/>");
  ASSERT_TRUE(fromKeychain) << fromKeychain.error().description();
  // The file must hold exactly the certificate's DER bytes, since the tool is told to read it with
  // --pubkey-cert-der and not with the PEM option used for the self-signed one.
  EXPECT_EQ(readFile(file), std::string(server.data().begin(), server.data().end()));
  EXPECT_EQ(lastArguments()[1], "--pubkey-cert-der");
  EXPECT_EQ(lastArguments()[2], file.string());
  platform::KeychainServices::setShared(nullptr);

  // A file already there is used without asking the keychain.
  const auto other = root_ / (kAgentDir + "/Certificates/" + std::string(40, 'A') + ".cer");
  // The content is no certificate, which the script does not mind; finding it unchanged afterwards
  // shows that the driver did not overwrite it. The name has 40 characters, the length of a SHA-1
  // fingerprint in hexadecimal.
  writeFile(other, "kept as it is");
  configuration_.updateCurrentServerCertificateThumbprint(std::string(40, 'A'));
  const auto fromFile = tool->verifyServerSigned("<doc/>");
  ASSERT_TRUE(fromFile) << fromFile.error().description();
  EXPECT_EQ(lastArguments()[2], other.string());
  EXPECT_EQ(readFile(other), "kept as it is");
}

// Events are signed and client items verified for as long as the daemon runs: no run may leave
// its copy of the document behind, whatever the tool answered.
TEST_F(XmlSecToolTest, EachInputIsRemovedOnceTheToolHasRun) {
  auto tool = driver();
  installTool("<signed/>");
  ASSERT_TRUE(tool->sign("<doc/>"));
  installTool("", "", 0);
  ASSERT_TRUE(tool->verifySelfSigned("<doc/>"));
  installTool("OK");
  ASSERT_FALSE(tool->verifySelfSigned("<doc/>"));
  installTool("", "refused", 1);
  ASSERT_FALSE(tool->verifySelfSigned("<doc/>"));
  std::filesystem::remove(root_ / (kAgentDir + "/zvxmlsectool"));
  ASSERT_FALSE(tool->sign("<doc/>"));
  // One check at the end covers all five runs, as a file left by an earlier one would still be
  // here.
  EXPECT_TRUE(std::filesystem::is_empty(temporary_.path()));
}

// A temporary-file cleaner may empty the temporary folder at any time while the daemon runs;
// the runs after it still find a private folder of their own.
TEST_F(XmlSecToolTest, EachRunHasAPrivateFolderThatNoCleanerCanTakeFromALaterRun) {
  installTool("");
  auto tool = driver();
  for (int run = 0; run < 3; ++run) {
    // Plays the cleaner before each run, so a driver that kept one folder from its creation
    // onwards would fail.
    for (const auto& entry : std::filesystem::directory_iterator(temporary_.path()))
      std::filesystem::remove_all(entry.path());
    const auto checked = tool->verifySelfSigned("<doc/>");
    ASSERT_TRUE(checked) << run << ": " << checked.error().description();
    // Mode 700 lets only the owner list or enter the folder; the newline comes from stat.
    EXPECT_EQ(readFile(root_.path() / "folder-mode"), "700\n");
    EXPECT_EQ(readFile(root_.path() / "input"), "<doc/>");
    EXPECT_TRUE(std::filesystem::is_empty(temporary_.path()));
  }

  // Without a temporary folder the run fails as a file operation, and the next run, once the
  // folder is back, succeeds.
  const auto folder = temporary_.path();
  // This time the configured folder itself goes, not just its content, so the driver has nowhere
  // to put the input.
  std::filesystem::remove_all(folder);
  const auto failed = tool->sign("<doc/>");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, XmlSecToolError::Code::fileOperationFailed);
  EXPECT_FALSE(failed.error().documentRefused());
  std::filesystem::create_directories(folder);
  // The same driver is used again, so the failed run must not have left it in a broken state.
  EXPECT_TRUE(tool->sign("<doc/>"));
}
