#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "enforcement/policy/records/QELStoredEvent.h"

namespace qel {

class QELProcInfo;

// What the actions need to turn an evaluated launch into a message for the user: the stored
// event of a process record, the default style of a plain-text message, the message tokens
// filled from a process record, and message text sent in Base64.
class ActionUtilities {
 public:
  // Operation of an ordinary launch; the others are the EventOperation values.
  static constexpr std::int64_t kNoOperation = 0;
  // The policy or approval type of an action that came without one.
  static constexpr std::string_view kPlaceholderId = "00000000-0000-0000-0000-000000000000";

  static constexpr std::string_view kDefaultStylePrefix =
      "<html><head><style>body {  font-family: system-ui, 'Helvetica Neue', 'Lucida Grande', "
      "Helvetica, sans-serif;  font-size: 13px;  color: #666;  text-align: left;}</style></head>"
      "<body>";
  static constexpr std::string_view kDefaultStyleSuffix = "</body></html>";

  // The event describing the launch: ids, signing chain, path, hashes (the file is read once
  // for all of them), user, command line, operation and whether it lies in an application
  // bundle. The base URL is the web client's, when one is registered.
  static QELStoredEvent storedEventWithProcInfo(QELProcInfo& process);

  // What a launch is by the process that made it: a copy by the file manager (1), an install
  // helper request the agent made itself or the installer (2), a command sudo asks about
  // before it runs (3); a later rule wins. 0 otherwise.
  static std::int64_t operationForProcess(const QELProcInfo& process);

  // A sudo plug-in event for a command that has not run yet.
  static bool isFutureSudoSubprocess(const QELStoredEvent& event);

  // A message without "<html" (case as written) is wrapped in the default style.
  static void applyDefaultStyleToHTMLMessageIfNeeded(QELStoredEvent& event);

  // The tokens "app-name", "file-name", "file-path", "user-name" and "computer-name" filled,
  // in that order, with the values taken as they are. With `escapeForHtml`, each value has
  // & < > " ' escaped first, so that a file's or user's name adds no markup to a message that
  // is shown as HTML.
  static std::string stringBySubstitutingTokens(std::string_view message, QELProcInfo& process,
                                                bool escapeForHtml = false);

  // The text with & < > " ' written as HTML entities.
  static std::string escapedForHtml(std::string_view text);

  // Base64 text (characters outside the alphabet skipped) decoded to UTF-8 text; nothing when
  // it does not decode or the bytes are not valid UTF-8.
  static std::optional<std::string> stringByDecodingBase64(std::string_view text);
};

}  // namespace qel
