#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel {

class QELProcInfo;

// The text an advanced message shows for a launch: each "{{token}}" of the policy's message
// filled from the process record. The message is always shown as HTML, so every value is
// escaped first: a file, user or certificate name can add no markup to it.
struct AdvancedMessageText {
  static std::string finalMessage(std::string_view message, QELProcInfo& process);
  // "organisation - common name" of the signing chain's leaf, either alone when the other is
  // missing, nothing for an unsigned program.
  static std::optional<std::string> publisherInfo(QELProcInfo& process);
};

}  // namespace qel
