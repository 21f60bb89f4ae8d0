#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/Logger.h"

namespace zv {

class AgentConfiguration;

struct XmlSecToolError {
  enum class Code { toolFailed, verificationFailed, missingAgentDirectory, fileOperationFailed };

  Code code;
  int exitCode = 0;
  std::string standardOutput;
  std::string standardError;
  // For file operations: what failed and why.
  std::string detail;

  static XmlSecToolError toolFailed(int exitCode, std::string out, std::string err) {
    return {Code::toolFailed, exitCode, std::move(out), std::move(err), {}};
  }
  static XmlSecToolError verificationFailed(std::string out, std::string err) {
    return {Code::verificationFailed, 0, std::move(out), std::move(err), {}};
  }
  static XmlSecToolError missingAgentDirectory() { return {Code::missingAgentDirectory}; }
  static XmlSecToolError fileOperationFailed(std::string detail) {
    return {Code::fileOperationFailed, 0, {}, {}, std::move(detail)};
  }

  std::string description() const;
  // True when the tool checked the document and found that it does not verify (its status 1,
  // or output under the first-line rule); false when the check could not be made at all (no
  // server certificate, the tool missing, failing to start, stopped, or its status 3).
  bool documentRefused() const;
};

// The driver of the XML signing tool "zvxmlsectool" in the agent directory: writes the XML into
// a private temporary folder, runs the tool with its fixed command lines and turns the exit
// status and output into results. Each run makes its own private folder and removes it once the
// tool has run, so calls may overlap, and a temporary-file cleaner that empties the temporary
// folder between runs (the driver lives as long as the daemon) takes nothing a later run needs.
class XmlSecTool {
 public:
  using Error = XmlSecToolError;
  enum class CertificateFormat { pem, der };

  struct Options {
    // How long one run of the tool may take before it is stopped.
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    // Where each run's private folder is made; empty for the system's temporary folder, looked
    // up at each run.
    std::filesystem::path temporaryFolder;
  };

  static std::expected<std::unique_ptr<XmlSecTool>, Error> create(
      const AgentConfiguration& agentConfiguration, Options options);
  static std::expected<std::unique_ptr<XmlSecTool>, Error> create(
      const AgentConfiguration& agentConfiguration) {
    return create(agentConfiguration, Options{});
  }
  XmlSecTool(const XmlSecTool&) = delete;
  XmlSecTool& operator=(const XmlSecTool&) = delete;

  // The signed document exactly as the tool wrote it.
  std::expected<std::string, Error> sign(std::string_view xml) const;
  // Writes the document's text into the tool's input file; what failed, if anything.
  using InputWriter = std::function<std::expected<void, std::string>(int fd)>;
  // The same for a document too large to hold: `write` writes its text into the tool's input
  // file, and the tool writes the signed document straight to `output`, a file the caller
  // opened. On an error, what reached `output` is no signed document.
  std::expected<void, Error> signInto(const InputWriter& write, int output) const;
  // Against the agent's own certificate.
  std::expected<void, Error> verifySelfSigned(std::string_view xml) const;
  // Against the current server certificate, written from the keychain when its file is missing.
  std::expected<void, Error> verifyServerSigned(std::string_view xml) const;

  const std::filesystem::path& tool() const { return tool_; }

 private:
  XmlSecTool(const AgentConfiguration& agentConfiguration, std::filesystem::path certDirectory,
             std::filesystem::path tool, Options options);

  struct Output {
    std::string standardOutput;
    std::string standardError;
  };
  std::expected<Output, Error> run(std::vector<std::string> arguments, std::string_view xml) const;
  std::expected<Output, Error> run(std::vector<std::string> arguments, const InputWriter& write,
                                   std::optional<int> output) const;
  std::vector<std::string> signArguments() const;
  std::expected<void, Error> verify(std::string_view xml,
                                    const std::filesystem::path& certificatePath,
                                    CertificateFormat format) const;
  std::expected<std::optional<std::filesystem::path>, Error> loadServerCertificate() const;

  platform::Logger logger_;
  const AgentConfiguration& agentConfiguration_;
  std::filesystem::path certDirectory_;
  std::filesystem::path tool_;
  Options options_;
};

}  // namespace zv
