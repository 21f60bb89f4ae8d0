// zvxmlsectool: signs an event's XML Signature template with the agent's key, and verifies a
// document's signature with the key of one given certificate.
//
//   zvxmlsectool sign --privkey <key.pem>,<certificate> <input>
//   zvxmlsectool verify --pubkey-cert-pem|--pubkey-cert-der <certificate> <input>
//
// Exit status: 0 signed or verified (verify prints nothing on standard output); 1 the document
// does not verify or cannot be signed; 2 a command line it does not take; 3 the check could not
// be made. A message goes to standard error.
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/ProgramCommandLine.h"
#include "xmlsectool/SignatureTool.h"
#include "xmlsectool/XmlSecLibrary.h"

namespace {

const platform::ProgramUsage kUsage{
    .program = "zvxmlsectool",
    .synopsis =
        "sign --privkey <key>,<certificate> <input>\n"
        "       zvxmlsectool verify --pubkey-cert-pem|--pubkey-cert-der <certificate> "
        "<input>",
    .description =
        "Signs an event's XML Signature template with the agent's key (the signed document "
        "goes to standard output), or verifies a document's whole-document enveloped signature "
        "with the key of one certificate. Exit status: 0 signed or verified, 1 the document "
        "does not verify or cannot be signed, 2 a command line it does not take, 3 the check "
        "could not be made."};

// The command, or nothing for a command line the tool does not take.
std::optional<std::function<ToolOutcome()>> commandOf(const std::vector<std::string>& arguments) {
  if (arguments.size() != 4) return std::nullopt;
  const auto& command = arguments[0];
  if (command == "sign" && arguments[1] == "--privkey") {
    const auto comma = arguments[2].find(',');
    if (comma == std::string::npos) return std::nullopt;
    return [key = arguments[2].substr(0, comma), certificate = arguments[2].substr(comma + 1),
            input = arguments[3]] { return signDocument(key, certificate, input); };
  }
  if (command == "verify" && arguments[1] == "--pubkey-cert-pem")
    return [&] { return verifyDocument(arguments[2], CertificateFormat::pem, arguments[3]); };
  if (command == "verify" && arguments[1] == "--pubkey-cert-der")
    return [&] { return verifyDocument(arguments[2], CertificateFormat::der, arguments[3]); };
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // Run by a root daemon it holds the agent's private key: as every root program of the agent,
  // nobody may trace it or read its memory.
  if (::geteuid() == 0) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  platform::ProgramCommandLine::answerHelpAndVersion(argc, argv, kUsage);
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const auto command = commandOf(arguments);
  if (!command) platform::ProgramCommandLine::refuse(kUsage, "a command line it does not take");
  std::string failure;
  ToolOutcome result;
  if (auto library = XmlSecLibrary::start(failure)) {
    result = (*command)();
  } else {
    result = ToolOutcome{ToolOutcome::kNotChecked, failure, nullptr};
  }
  if (result.signedDocument && !writeDocument(result.signedDocument.get(), STDOUT_FILENO)) {
    result.status = ToolOutcome::kNotChecked;
    result.message = "the signed document could not be written";
  }
  if (!result.message.empty()) std::fprintf(stderr, "zvxmlsectool: %s\n", result.message.c_str());
  return result.status;
}
