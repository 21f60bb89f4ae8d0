// "agentid", "isregistered", "register" and "server": the agent's identity and its link to the
// management server.
#include <memory>
#include <optional>
#include <string>

#include "agentctl/commands/Commands.h"
#include "agentctl/commands/Output.h"
#include "agentctl/frame/CoreDaemonCall.h"
#include "base/contracts/regex/ServerRegex.h"

namespace zv::agentctl {
namespace {

// Used exactly as written: the second dot is not escaped, and the install code pattern is
// anchored only at its end.
constexpr std::string_view kServerUrlPattern =
    "^(http|https)://[a-zA-Z0-9-.]+.[a-zA-Z]{2,3}(:[a-zA-Z0-9]*)?/?([a-zA-Z0-9-._/])*$";
// Each hyphen is optional by itself: "ABCD-1234-EF56", "ABCD1234EF56" and "ABCD1234-EF56" all
// match.
constexpr std::string_view kInstallCodePattern =
    "[A-Za-z0-9]{4}[-]?[A-Za-z0-9]{4}[-]?[A-Za-z0-9]{4}$";

// Returns quietly on a match. A pattern that does not compile, an error while matching and a plain
// mismatch each become a ValidationError, so during validation they end as a usage error with
// status 64.
void requireMatch(std::string_view pattern, const std::string& value) {
  const auto regex = ServerRegex::compile(pattern, {});
  if (!regex) throw ValidationError(regex.error());
  const auto found = regex->findsMatch(value);
  if (!found) throw ValidationError(found.error().description);
  if (!*found) throw ValidationError(value + " is not valid.");
}

}  // namespace

void addAgentId(ControlTool& tool) {
  tool.addCommand(tool.root(), "agentid", "Gets the Agent ID.", [] {
    const auto id = CoreDaemonCall().call<Uuid>(&CoreXPCProtocol::agentId);
    // A zero ID is printed as invalid, but the command still ends with status 0, so a caller has
    // to read the text.
    printLine(id.isZero() ? "Agent Id is invalid: " + id.uuidString() + "." : id.uuidString());
  });
}

void addRegister(ControlTool& tool) {
  tool.addCommand(
      tool.root(), "register", "Initiates an Agent registration (requires elevated privileges).",
      [] {
        // The privileged call below goes over the connection this authorization was granted on, so
        // the two belong together.
        const auto authorization = authorize(&CoreXPCProtocol::registerAgent);
        const bool initiated =
            CoreDaemonCall(authorization).call<bool>(&CoreXPCProtocol::registerAgent);
        // A false reply changes the text and not the exit status, which stays 0.
        printLine(initiated ? "Registration initiated." : "Registration not initiated.");
      });
}

void addServerInstallCode(ControlTool& tool) {
  struct Values {
    std::string urlText;
    std::string installCodeText;
    // Both pointers are null until the options are added at the end of the function. url() and
    // installCode() dereference them, so they must not be called earlier.
    CLI::Option* urlOption = nullptr;
    CLI::Option* installCodeOption = nullptr;
    // Absent when not given; an empty value given is not absent.
    std::optional<std::string> url() const {
      return urlOption->count() ? std::optional(urlText) : std::nullopt;
    }
    std::optional<std::string> installCode() const {
      return installCodeOption->count() ? std::optional(installCodeText) : std::nullopt;
    }
  };
  // Shared by the run and the validation, and the target of the parser's writes, so it has to
  // outlive this function.
  auto values = std::make_shared<Values>();
  auto& command = tool.addCommand(
      tool.root(), "server",
      "Sets server URL and optional install code (requires elevated privileges).",
      [values] {
        const auto authorization = authorize(&CoreXPCProtocol::setUrl);
        // A value that was not given travels as nullopt, so the daemon can tell "not given" from
        // an empty text.
        const bool set =
            CoreDaemonCall(authorization)
                .call<bool>(&CoreXPCProtocol::setUrl, values->url(), values->installCode());
        printLine(std::string("Server and optional install code ") + (set ? "set." : "not set."));
      },
      [values] {
        // Runs before the authorization is asked for, so a mistyped value is reported without it.
        const auto url = values->url();
        const auto installCode = values->installCode();
        // Tests presence, not content. An empty URL passes this line and then fails its pattern,
        // which needs at least the scheme.
        if (!url && !installCode)
          throw ValidationError("Either 'url' or 'installCode' must be specified.");
        if (url) requireMatch(kServerUrlPattern, *url);
        if (installCode) requireMatch(kInstallCodePattern, *installCode);
      });
  // Parsing starts after the commands have been added, so both pointers are set before a callback
  // reads them.
  values->urlOption = command.add_option("-u,--url", values->urlText,
                                         "The server URL (e.g. https://agents.example.com/Agent/)");
  values->installCodeOption = command.add_option("-i,--install-code", values->installCodeText,
                                                 "The install code (e.g. XXXX-XXXX-XXXX)");
}

void addIsRegistered(ControlTool& tool) {
  tool.addCommand(tool.root(), "isregistered", "Gets the Agent registration status.", [] {
    const bool registered = CoreDaemonCall().call<bool>(&CoreXPCProtocol::isRegistered);
    // Both answers end with status 0; a script must compare the text and not the exit status.
    printLine(registered ? "Registered" : "Not registered");
  });
}

}  // namespace zv::agentctl
