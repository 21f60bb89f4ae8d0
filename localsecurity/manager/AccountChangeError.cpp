/*
 * Builds account change errors and turns them into sentences. wrapping() puts a directory error's
 * code and text into failureReason; description() then picks a sentence by the code and fills in
 * the name, the attribute and, for some codes, that reason.
 */
#include "localsecurity/manager/AccountChangeError.h"

namespace zv::localsecurity {
namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

AccountChangeError AccountChangeError::wrapping(Code code, std::string name,
                                                std::optional<std::string> attribute,
                                                const platform::DirectoryError& error) {
  return {code, std::move(name), std::move(attribute),
          "Open Directory returned an error (" + std::to_string(error.code) +
              "): " + error.description};
}

std::string AccountChangeError::description() const {
  // For the codes about a group alone the name is the group's, so this variable may hold a group.
  const auto user = quoted(name);
  // For the two membership codes the attribute is the group: name "anna" and attribute "staff"
  // read as user "anna" and group "staff".
  const auto what = quoted(attribute.value_or("<unknown>"));
  switch (code) {
    case Code::couldNotSetPassword:
      return "The password for the user " + user + " could not be set because " + failureReason;
    case Code::couldNotSetProperty:
      return "The attribute " + what + " for the user " + user + " could not be set because " +
             failureReason;
    case Code::couldNotAddUserToGroup:
      return "The user " + user + " could not be added to the group " + what + " because " +
             failureReason;
    case Code::couldNotRemoveUserFromGroup:
      return "The user " + user + " could not be removed from the group " + what + " because " +
             failureReason;
    // Several sentences from here on leave failureReason out, so code that needs the reason reads
    // the field itself.
    case Code::noSuchUser:
      return "No record was found for the user " + user + ".";
    case Code::noSuchGroup:
      return "No record was found for the group " + user + ".";
    case Code::groupAlreadyExists:
      return "The group " + user + " already exists.";
    case Code::couldNotCreateUser:
      return "The user " + user + " could not be created.";
    case Code::couldNotCreateGroup:
      return "The group " + user + " could not be created because " + failureReason;
    case Code::couldNotRemoveUser:
      return "The user " + user + " could not be removed.";
    case Code::couldNotRemoveGroup:
      return "The group " + user + " could not be removed.";
  }
  // Reached only by a value outside the enumeration; without a default branch a compiler can warn
  // when a new code lacks its case.
  return {};
}

}  // namespace zv::localsecurity
