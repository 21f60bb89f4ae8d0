/*
 * Turns user and group items into the XML contracts that tests hand to the provisioning command.
 * Small helpers wrap values in elements and build the account lists, and the two public builders
 * join them in a fixed order. Account names and full names are escaped on the way in, while
 * identifiers and hashes go in as given.
 */
#include "localsecurity/tests/ProvisioningItems.h"

namespace localsecurity_test {
namespace {

// Each piece starts with a space because the text is joined directly to the name of the root
// element. The sdcac prefix declared here is needed by the ItemId and Name elements.
constexpr const char* kNamespaces =
    R"( xmlns="http://schemas.velmora.com/dc/Agent/ClientItems/Contracts/")"
    R"( xmlns:i="http://www.w3.org/2001/XMLSchema-instance")"
    R"( xmlns:sdcac="http://schemas.velmora.com/dc/Agent/ClientItems/")";

// Does not escape the value, since the list builders pass finished markup through it. Callers must
// escape plain text themselves.
std::string element(const std::string& name, const std::string& value) {
  return "<" + name + ">" + value + "</" + name + ">";
}

// An empty list still gives an element, just without content.
std::string builtinList(const std::string& name, const std::vector<std::int64_t>& ids) {
  std::string list;
  for (const auto id : ids)
    list +=
        "<BuiltinAccount><IsDomain>false</IsDomain><IsGroup>false</IsGroup><IsLocal>true"
        "</IsLocal>" +
        element("RelativeId", std::to_string(id)) + "</BuiltinAccount>";
  return element(name, list);
}

// A relative identifier of 0 means none was given, and its element is left out.
std::string provisionedList(const std::string& name, const std::vector<AccountReference>& refs) {
  std::string list;
  for (const auto& ref : refs)
    list += "<ProvisionedAccount>" + element("AccountName", xmlEscaped(ref.accountName)) +
            (ref.relativeId ? element("RelativeId", std::to_string(ref.relativeId)) : "") +
            "</ProvisionedAccount>";
  return element(name, list);
}

}  // namespace

// Works character by character, so the "&" of an entity it has just added is not escaped again.
// Quotes stay as they are, because the results are used only as element text and not in
// attributes.
std::string xmlEscaped(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '&')
      escaped += "&amp;";
    else if (c == '<')
      escaped += "&lt;";
    else if (c == '>')
      escaped += "&gt;";
    else
      escaped += c;
  }
  return escaped;
}

std::string userItemXml(const UserItem& item) {
  std::string xml = std::string("<ProvisionedUserResourceContract") + kNamespaces + ">" +
                    element("sdcac:ItemId", item.itemId) +
                    element("sdcac:Name", "User " + xmlEscaped(item.accountName)) +
                    element("RelativeId", std::to_string(item.relativeId)) +
                    element("AccountName", xmlEscaped(item.accountName)) +
                    "<AccountDescription>Provisioned</AccountDescription>";
  // Without a full name the element is absent, which differs from an empty name, written as an
  // empty element.
  if (item.fullName) xml += element("AccountFullName", xmlEscaped(*item.fullName));
  // Flags are written as a signed decimal, so a negative value reaches the parser with its minus
  // sign.
  xml += element("AccountFlags", std::to_string(item.flags)) +
         element("PasswordHash", item.passwordHash);
  // The whole options block appears only when a length is set. That lets a test choose between an
  // item with its own random settings and one without.
  if (item.randomLength)
    xml += "<InitialPasswordRandomizationOptions>" +
           element("PasswordLength", std::to_string(*item.randomLength)) +
           element("RequireChangeAuthorization", item.randomNeedsAuthorization ? "true" : "false") +
           "<PasswordUseLowerCase>true</PasswordUseLowerCase>"
           "<PasswordUseUpperCase>true</PasswordUseUpperCase>"
           "<PasswordUseSymbols>false</PasswordUseSymbols>"
           "<PasswordUseNumbers>true</PasswordUseNumbers>"
           "</InitialPasswordRandomizationOptions>";
  return xml + "</ProvisionedUserResourceContract>";
}

// Writes all six account lists even when they are empty. Unlike in a member reference, the group's
// own relative identifier is written even when it is 0.
std::string groupItemXml(const GroupItem& item) {
  return std::string("<ProvisionedUserGroupResourceContract") + kNamespaces + ">" +
         element("sdcac:ItemId", item.itemId) +
         element("sdcac:Name", "Group " + xmlEscaped(item.accountName)) +
         "<AccountDescription>Provisioned</AccountDescription>" +
         element("AccountName", xmlEscaped(item.accountName)) +
         element("ExactMembership", item.exactMembership ? "true" : "false") +
         "<IncludePrimaryUser>false</IncludePrimaryUser>" +
         element("RelativeId", std::to_string(item.relativeId)) +
         builtinList("IncludeBuiltinUsers", item.includeBuiltin) +
         provisionedList("IncludeProvisionedUsers", item.include) +
         builtinList("ExcludeBuiltinUsers", item.excludeBuiltin) +
         provisionedList("ExcludeProvisionedUsers", item.exclude) +
         builtinList("IgnoreBuiltinUsers", item.ignoreBuiltin) +
         provisionedList("IgnoreProvisionedUsers", item.ignore) +
         "</ProvisionedUserGroupResourceContract>";
}

}  // namespace localsecurity_test
