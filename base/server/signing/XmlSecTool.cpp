/*
 * Signs and verifies XML by running an external command-line tool. Each public operation builds
 * its arguments and goes through run, which writes the document to a file in a new private folder,
 * starts the tool with that path as last argument and turns the outcome into output or an error.
 * The folder disappears when run returns. Checking a server's signature first needs a certificate
 * file, which is taken from the certificates folder or saved there after a lookup by thumbprint.
 */
#include "base/server/signing/XmlSecTool.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <utility>

#include "base/config/log/LogCategories.h"
#include "base/config/settings/AgentConfiguration.h"
#include "base/config/util/Uuid.h"
#include "base/security/SecurityUtilities.h"
#include "base/security/TextEncoding.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/ScratchFile.h"
#include "platform/io/UniqueFd.h"
#include "platform/process/CommandRunner.h"
#include "platform/root/SystemRoot.h"

namespace zv {
namespace {

constexpr std::string_view kToolName = "zvxmlsectool";
// The launch facility's status for a program that could not be started at all.
constexpr int kNotStarted = 2;

std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A server certificate thumbprint names a file in the certificates folder: only the
// hexadecimal SHA-1 text may do so, never a path.
bool isThumbprint(const std::string& text) {
  // 40 hexadecimal digits are the 20 bytes of a SHA-1 hash; a slash or a dot fails the test. The
  // parameter is unsigned char because std::isxdigit is undefined for negative values.
  return text.size() == 40 &&
         std::ranges::all_of(text, [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The tool's input: a new file in the driver's private folder, complete before the tool starts
// and read by nothing else, so it needs no rename and no sync to disk.
std::expected<void, std::string> writeInputFile(const std::filesystem::path& file,
                                                const XmlSecTool::InputWriter& write) {
  // O_EXCL makes the call fail if the name already exists, mode 0600 limits the file to its owner,
  // and O_CLOEXEC keeps the descriptor from being inherited by the tool.
  platform::UniqueFd fd(
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  if (auto written = write(fd.get()); !written) return written;
  // Closed by hand because close can still report a write error, which a destructor would lose.
  // release() gives up ownership first, so the descriptor is not closed twice.
  if (::close(fd.release()) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()).message());
  return {};
}

// A new folder only this process can enter, removed with its contents when released.
class PrivateFolder {
 public:
  static std::expected<PrivateFolder, std::string> make(std::filesystem::path base) {
    // An empty base means the system's temporary folder, with /tmp as the last resort when that
    // cannot be determined.
    if (base.empty()) {
      std::error_code error;
      base = std::filesystem::temp_directory_path(error);
      if (error) base = "/tmp";
    }
    std::string pattern = (base / "zvxmlsectool-XXXXXX").string();
    // mkdtemp replaces the six X characters in the string itself, so pattern must be writable and
    // holds the real path afterwards. It creates the folder with access for the owner only.
    if (::mkdtemp(pattern.data()) == nullptr)
      return std::unexpected("Could not create a temporary directory in " + base.string() + ": " +
                             std::error_code(errno, std::generic_category()).message());
    return PrivateFolder(pattern);
  }
  // The source must end up with an empty path, since its destructor would otherwise remove the
  // folder that the new object now owns. A plain move does not promise that.
  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  ~PrivateFolder() {
    if (path_.empty()) return;
    std::error_code error;
    // The overload with an error code is used so that a failed removal does not throw out of a
    // destructor; there is no caller to tell, so it goes to the log.
    std::filesystem::remove_all(path_, error);
    if (error)
      commonLogger(LogCategory::xmlSecTool)
          .error("Unable to remove temporary directory \"{}\"; error: {}", path_.string(),
                 error.message());
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace

std::string XmlSecToolError::description() const {
  switch (code) {
    case Code::toolFailed:
      return fmt::format("The {} command exited with status {}; stdout:\n{}\nstderr:\n{}",
                         kToolName, exitCode, standardOutput, standardError);
    case Code::verificationFailed:
      return fmt::format("The {} command did not verify the input XML; stdout:\n{}\nstderr:\n{}",
                         kToolName, standardOutput, standardError);
    case Code::missingAgentDirectory:
      return "The agent directory is missing from the agent configuration.";
    case Code::fileOperationFailed:
      return detail;
  }
  return {};
}

// Tells a refused document from a tool that did not do its work. Status 1 from the tool counts as
// refusal, while kNotStarted (2) or a status made from a signal, such as 137, does not.
bool XmlSecToolError::documentRefused() const {
  if (code == Code::toolFailed) return exitCode == 1;
  // The certificate lookup fails with this code too, but then the tool never ran and printed
  // nothing.
  return code == Code::verificationFailed && !standardOutput.empty();
}

XmlSecTool::XmlSecTool(const AgentConfiguration& agentConfiguration,
                       std::filesystem::path certDirectory, std::filesystem::path tool,
                       Options options)
    : logger_(commonLogger(LogCategory::xmlSecTool)),
      agentConfiguration_(agentConfiguration),
      certDirectory_(std::move(certDirectory)),
      tool_(std::move(tool)),
      options_(std::move(options)) {}

// Only a missing certificates directory fails here. A tool that cannot be started shows up later,
// as an error from run.
std::expected<std::unique_ptr<XmlSecTool>, XmlSecToolError> XmlSecTool::create(
    const AgentConfiguration& agentConfiguration, Options options) {
  const auto& certificates = agentConfiguration.certificatesDirectory();
  if (!certificates) return std::unexpected(Error::missingAgentDirectory());
  // The tool's own logical path: on Linux it lives with the programs, not in the agent
  // directory's folder.
  const auto tool = platform::SystemRoot::resolve(
      std::filesystem::path(agentConfiguration.agentDirectory()) / kToolName);
  return std::unique_ptr<XmlSecTool>(new XmlSecTool(
      agentConfiguration, platform::SystemRoot::resolve(*certificates), tool, std::move(options)));
}

// Convenience form for a document in memory: the text is written out in one go and the tool's
// standard output is captured. The view is used only during the call, so the caller's text need
// not live longer.
std::expected<XmlSecTool::Output, XmlSecToolError> XmlSecTool::run(
    std::vector<std::string> arguments, std::string_view xml) const {
  return run(
      std::move(arguments),
      [xml](int fd) -> std::expected<void, std::string> {
        if (auto written = platform::writeAll(fd, xml); !written)
          return std::unexpected(written.error().message());
        return {};
      },
      std::nullopt);
}

std::expected<XmlSecTool::Output, XmlSecToolError> XmlSecTool::run(
    std::vector<std::string> arguments, const InputWriter& write, std::optional<int> output) const {
  // The input is only read by the tool, never moved, so the system's temporary folder serves.
  auto folder = PrivateFolder::make(options_.temporaryFolder);
  if (!folder) return std::unexpected(Error::fileOperationFailed(folder.error()));
  const auto input = folder->path() / Uuid::random().uuidString();
  if (auto written = writeInputFile(input, write); !written)
    return std::unexpected(
        Error::fileOperationFailed("Could not write " + input.string() + ": " + written.error()));
  // The tool goes in front and the input at the end, so "sign", "--privkey", "k,c" becomes tool,
  // "sign", "--privkey", "k,c", input path.
  arguments.insert(arguments.begin(), tool_.string());
  arguments.push_back(input.string());
  // The tool writes a signed copy of the document it was given, however long: nothing of it may
  // be cut.
  auto result =
      platform::runCommand(arguments, {.timeout = options_.timeout,
                                       .outputLimit = std::numeric_limits<std::size_t>::max(),
                                       .standardOutputDescriptor = output});
  // No result means there is no exit status either, so kNotStarted takes its place and the launch
  // error fills the standard error text.
  if (!result) return std::unexpected(Error::toolFailed(kNotStarted, "", result.error()));
  auto out = utf8OrEmpty(std::move(result->standardOutput));
  auto err = utf8OrEmpty(std::move(result->standardError));
  if (result->exitedWith(0)) return Output{std::move(out), std::move(err)};
  int status = result->exitStatus;
  if (result->terminatingSignal != 0) {
    // Follows the shell's convention: signal 9 gives 128 + 9 = 137, which keeps it apart from the
    // tool's own small statuses.
    status = 128 + result->terminatingSignal;
    // Adds the cause to the tool's own messages, on a new line if there are some. After a timeout
    // of 30000 ms it reads "(stopped by signal 9 after 30000 ms)".
    err += fmt::format(
        "{}(stopped by signal {}{})", err.empty() ? "" : "\n", result->terminatingSignal,
        result->timedOut ? fmt::format(" after {} ms", options_.timeout.count()) : "");
  }
  return std::unexpected(Error::toolFailed(status, std::move(out), std::move(err)));
}

// The key and its certificate form a single argument, joined by a comma with the key first. Shared
// by sign and signInto, so both use the same pair of files.
std::vector<std::string> XmlSecTool::signArguments() const {
  return {"sign", "--privkey",
          (certDirectory_ / "SelfSigned.pem").string() + "," +
              (certDirectory_ / "SelfSigned.cer").string()};
}

std::expected<std::string, XmlSecToolError> XmlSecTool::sign(std::string_view xml) const {
  auto output = run(signArguments(), xml);
  if (!output) return std::unexpected(output.error());
  return std::move(output->standardOutput);
}

// The tool's standard output goes to the caller's descriptor instead of being returned as text,
// which suits long documents. A failure can come after part of the output has been written there.
std::expected<void, XmlSecToolError> XmlSecTool::signInto(const InputWriter& write,
                                                          int output) const {
  auto ran = run(signArguments(), write, output);
  if (!ran) return std::unexpected(ran.error());
  return {};
}

std::expected<void, XmlSecToolError> XmlSecTool::verify(
    std::string_view xml, const std::filesystem::path& certificatePath,
    CertificateFormat format) const {
  // The option has to match the encoding of the certificate file. Its path follows as the option's
  // value, and run adds the document after it.
  auto output =
      run({"verify", format == CertificateFormat::pem ? "--pubkey-cert-pem" : "--pubkey-cert-der",
           certificatePath.string()},
          xml);
  if (!output) return std::unexpected(output.error());
  const auto& out = output->standardOutput;
  if (!out.empty() && out.substr(0, out.find_first_of("\r\n")) == "OK")
    return std::unexpected(Error::verificationFailed(out, output->standardError));
  return {};
}

// This file holds PEM text despite its .cer ending, unlike the server certificates in the same
// folder, which are read as DER.
std::expected<void, XmlSecToolError> XmlSecTool::verifySelfSigned(std::string_view xml) const {
  return verify(xml, certDirectory_ / "SelfSigned.cer", CertificateFormat::pem);
}

std::expected<void, XmlSecToolError> XmlSecTool::verifyServerSigned(std::string_view xml) const {
  auto certificate = loadServerCertificate();
  // The lookup can fail or find nothing, and both end the same way. The empty standard output in
  // the error makes documentRefused() return false, since no document was examined.
  if (!certificate || !*certificate) {
    logger_.error("Failed to load server certificate data from agent configuration");
    return std::unexpected(Error::verificationFailed("", "Failed to load server certificate"));
  }
  return verify(xml, **certificate, CertificateFormat::der);
}

// Has three outcomes: a path, nullopt when there is no usable thumbprint or certificate, and an
// error only when the certificate was found but could not be saved.
std::expected<std::optional<std::filesystem::path>, XmlSecToolError>
XmlSecTool::loadServerCertificate() const {
  const auto thumbprint = agentConfiguration_.currentServerCertificateThumbprint();
  if (!thumbprint) return std::nullopt;
  if (!isThumbprint(*thumbprint)) {
    logger_.error("The server certificate thumbprint {} is not a SHA-1 thumbprint", *thumbprint);
    return std::nullopt;
  }
  // The thumbprint is used as spelled, so upper and lower case give different names on a
  // case-sensitive file system.
  auto file = certDirectory_ / (*thumbprint + ".cer");
  std::error_code error;
  // An existing file is taken without looking at its contents. If the check itself fails, the file
  // counts as absent and the lookup goes ahead.
  if (std::filesystem::exists(file, error)) return file;
  auto certificate = SecurityUtilities::certificateWithFingerprint(*thumbprint);
  if (!certificate) return std::nullopt;
  // Since existence alone decides next time, a half-written file under this name would be picked
  // up again on later calls; hence the atomic write.
  if (auto written = platform::writeFileAtomically(file, asText(certificate->data())); !written)
    return std::unexpected(Error::fileOperationFailed("Could not write " + file.string() + ": " +
                                                      written.error().message()));
  return file;
}

}  // namespace zv
