/*
 * Checks which command the factory makes from a client item, given either as XML or by the id in a
 * scheduled command. The first test runs a table of XML documents through makeCommand and compares
 * the type made or the error text. The second has the fixture serve one item and then asks for
 * that item and for one that was not served. The fixture supplies the services that both factories
 * use.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zvcored/tasks/commands/CommandFactory.h"
#include "zvcored/tasks/commands/maintenance/ShellScriptCommand.h"
#include "zvcored/tasks/commands/maintenance/UpdateClientItemsCommand.h"
#include "zvcored/tasks/tests/TaskEngineFixture.h"

using namespace zv;
using namespace zv::tasks;
using namespace tasks_tests;

namespace {

// The root name fills both the opening and the closing tag, and the children go in unescaped, so a
// case can pass any markup it likes.
std::string commandItem(const std::string& root, const std::string& children) {
  return fmt::format(
      R"(<{0} xmlns="http://schemas.velmora.com/dc/Agent/ClientItems/Contracts/">{1}</{0}>)", root,
      children);
}

// The text is not checked, which lets cases pass values that are no GUID.
std::string itemId(const std::string& text) { return "<ItemId>" + text + "</ItemId>"; }

class CommandFactoryTest : public TaskEngineFixture {};

}  // namespace

// Covers the root name, letter case, repeated, missing and malformed ids, and XML that cannot be
// read.
TEST_F(CommandFactoryTest, TheItemIdAloneDecidesTheCommand) {
  const CommandFactory factory(services());
  struct Case {
    const char* name;
    std::string xml;
    // The kind of command made, or the error's description.
    std::function<bool(const Command&)> made;
    std::string error;
  };
  // A cast of a pointer gives null for another type instead of throwing, so a wrong command fails
  // the expectation.
  const auto isShellScript = [](const Command& command) {
    return dynamic_cast<const ShellScriptCommand*>(&command) != nullptr;
  };
  // A case with a null function expects an error. The second case uses an id other than
  // ShellScriptCommand's own kCommandItemId and still expects that command.
  const Case cases[] = {
      {"another root name",
       commandItem("SomethingElse", itemId("b728da95-7b21-46b6-a210-ba5697e25144")), isShellScript,
       ""},
      {"the second id in upper case",
       commandItem("AgentPowershellCommandContract",
                   itemId("27391511-9C2F-45DF-8360-9DECFF9BBC80")),
       isShellScript, ""},
      {"two ids: the first decides",
       commandItem("AgentPowershellCommandContract",
                   itemId("07de9bad-3f44-432e-949d-8a734c7a8c24") + itemId("abc")),
       [](const Command& command) {
         // The second id, "abc", would be an error if it were read, so getting this command shows
         // that only the first one counts.
         return dynamic_cast<const UpdateClientItemsCommand*>(&command) != nullptr;
       },
       ""},
      {"the service-account command is not registered",
       commandItem("AgentPowershellCommandContract",
                   itemId("194E7425-39E6-4F9A-9BE8-381ED138EDF4")),
       nullptr, "No command with <ItemId> = 194E7425-39E6-4F9A-9BE8-381ED138EDF4 was found."},
      {"no GUID", commandItem("AgentPowershellCommandContract", itemId("abc")), nullptr,
       "The client item XML document contained an invalid value for the <ItemId> element: The "
       "value abc could not be used to construct a UUID."},
      {"no ItemId", commandItem("AgentPowershellCommandContract", "<Name>x</Name>"), nullptr,
       "The client item XML document was missing the <ItemId> element."},
      {"an empty ItemId", commandItem("AgentPowershellCommandContract", "<ItemId/>"), nullptr,
       "The client item XML document was missing the <ItemId> element."},
      {"not well formed", "<AgentPowershellCommandContract><ItemId>", nullptr,
       "The client item XML could not be parsed: "},
      {"an entity", testing_support::clientItemXml("malformed/entity-expansion.xml"), nullptr,
       "The client item XML could not be parsed: "},
      {"empty", " \n", nullptr, "The client item XML was empty."},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto command = factory.makeCommand(test.xml);
    // An empty std::function tests false, which sends the case to the error checks below.
    if (test.made) {
      // The assertion ends the test on failure, so the dereference below is never reached without
      // a command.
      ASSERT_TRUE(command) << command.error().description();
      EXPECT_TRUE(test.made(**command));
      continue;
    }
    ASSERT_FALSE(command);
    // Only the start is compared, because the two parse errors in the table go on with details
    // that the cases leave open.
    EXPECT_TRUE(command.error().description().starts_with(test.error))
        << command.error().description();
  }
}

// The scheduled contract carries only the id of its command item, so the factory has to find the
// item's XML itself.
TEST_F(CommandFactoryTest, AScheduledCommandNamesItsStoredOrServedItem) {
  const CommandFactory factory(services());
  // Has to come before makeCommand, which looks the item up during the call.
  serveCommandItem(kShellScriptCommand, "ShellScriptCommand");
  const RemoteScheduledClientCommandContract served(
      uuidLiteral("0E0A0D00-7C1D-4E2B-9A55-00000000D000"), "Scheduled", kShellScriptCommand, {},
      {});
  const auto command = factory.makeCommand(served);
  ASSERT_TRUE(command) << command.error().description();
  EXPECT_NE(dynamic_cast<const ShellScriptCommand*>(command->get()), nullptr);

  // No item was served for this id, so the lookup finds nothing, and the error must name the
  // missing item's id rather than the schedule's own.
  const RemoteScheduledClientCommandContract missing(
      uuidLiteral("0E0A0D01-7C1D-4E2B-9A55-00000000D001"), "Scheduled", kUnknownCommand, {}, {});
  const auto failed = factory.makeCommand(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().description(),
            "No client item was found with ID " + kUnknownCommand.uuidString() + ".");
}
