/*
 * Words each reason for not making a command as one English message. subject_ fills in the GUID or
 * element name. detail_ ends the two messages that carry a reason, which add no full stop of their
 * own: an ItemId of "abc" ends in "The value abc could not be used to construct a UUID."
 */
#include "zvcored/tasks/commands/CommandFactoryError.h"

namespace zv::tasks {

std::string CommandFactoryError::description() const {
  switch (code_) {
    case Code::missingClientItem:
      return "No client item was found with ID " + subject_ + ".";
    case Code::clientItemMissingXML:
      return "The client item with ID " + subject_ + " unexpectedly contained no XML.";
    case Code::invalidClientItemXML:
      return "The client item XML could not be parsed: " + detail_;
    case Code::missingElement:
      return "The client item XML document was missing the <" + subject_ + "> element.";
    case Code::invalidElement:
      return "The client item XML document contained an invalid value for the <" + subject_ +
             "> element: " + detail_;
    case Code::unrecognizedCommand:
      return "No command with <ItemId> = " + subject_ + " was found.";
    case Code::cannotResolveClientItem:
      return "Unable to resolve client item (the ClientItemManager could not be created).";
    case Code::emptyXMLDocument:
      return "The client item XML was empty.";
    case Code::missingRootElement:
      return "The client item XML document was missing the root element.";
  }
  // Reached only by a value outside the enum, as each code returns above.
  return {};
}

}  // namespace zv::tasks
