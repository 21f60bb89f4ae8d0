/*
 * Checks how action contracts turn XML into typed fields, first with full samples and then with
 * bodies of a few elements or none. The fixtures return a parsed result, which is tested for
 * success before it is dereferenced. The small bodies pin what missing, empty, malformed and
 * out-of-range elements become. The last test calls the shared factory directly and expects an
 * error.
 */
#include <gtest/gtest.h>

#include "base/contracts/actions/AdjustEffectiveProcessRightsContract.h"
#include "base/contracts/actions/AgentPowershellCommandContract.h"
#include "base/contracts/actions/AllowCopyContract.h"
#include "base/contracts/actions/AuthorizationDBRightContract.h"
#include "base/contracts/actions/CommandLineApprovalContract.h"
#include "base/contracts/actions/CommandLineJustificationContract.h"
#include "base/contracts/actions/DenyExecuteContract.h"
#include "base/contracts/actions/DisplayAdvancedMessageContract.h"
#include "base/contracts/actions/DisplayUserMessageContract.h"
#include "base/contracts/actions/JITGroupMembershipContract.h"
#include "base/contracts/actions/QuarantineFileContract.h"
#include "base/contracts/actions/RunAsUserContract.h"
#include "testing/clientitems/ClientItemFixtures.h"

using namespace zv;
using testing_support::clientItem;
using testing_support::contractFromBody;
using testing_support::sampleContract;

// Takes one sample for each action type included above. Nothing enumerates the types, so a new
// action needs its own block here.
TEST(ActionContractsTest, SamplesGiveTheirTypedFields) {
  const auto quarantine = sampleContract<QuarantineFileContract>();
  ASSERT_TRUE(quarantine);
  EXPECT_EQ(quarantine->filePath(), "/var/quarantine");
  EXPECT_FALSE(quarantine->useDefaultPath());  // "True" is not "true"

  // The sample's group and its 900 seconds differ from the defaults, so a value lost in make()
  // would show up here.
  const auto jit = sampleContract<JITGroupMembershipContract>();
  ASSERT_TRUE(jit);
  EXPECT_EQ(jit->group(), "wheel");
  EXPECT_TRUE(jit->removeOnExit());
  EXPECT_EQ(jit->timeInGroupSeconds(), 900);
  EXPECT_TRUE(jit->suppressSudoPassword());

  const auto approval = sampleContract<CommandLineApprovalContract>();
  ASSERT_TRUE(approval);
  EXPECT_EQ(approval->approvalTypeId(), "approval-by-help-desk");
  EXPECT_EQ(approval->message(), "Approve this command?");

  const auto advanced = sampleContract<DisplayAdvancedMessageContract>();
  ASSERT_TRUE(advanced);
  EXPECT_EQ(advanced->approvalTypeId(), "A1B2C3D4-0000-4000-8000-000000000008");
  EXPECT_EQ(advanced->title(), "Approval required");
  EXPECT_EQ(advanced->message(), "Your request needs an approval.");
  EXPECT_EQ(advanced->messageType(), AdvancedMessageType::approvalRequest);
  EXPECT_TRUE(advanced->offlineApprovalFallbackAllowed());
  // make() assigns neither field, so both stay absent even for a full sample.
  EXPECT_FALSE(advanced->authenticatorConfiguration());
  EXPECT_FALSE(advanced->policyId());

  const auto message = sampleContract<DisplayUserMessageContract>();
  ASSERT_TRUE(message);
  // Markup, line break and ampersand are expected as plain characters, with no XML escaping left
  // in the message.
  EXPECT_EQ(message->message(), "<b>Blocked</b>\nContact the help desk & quote the id.");
  EXPECT_EQ(message->title(), "Application blocked");
  EXPECT_EQ(message->timeout(), 30);
  EXPECT_EQ(message->iconType(), 2);

  const auto justification = sampleContract<CommandLineJustificationContract>();
  ASSERT_TRUE(justification);
  EXPECT_EQ(justification->question(), "Why do you need this?");

  const auto rights = sampleContract<AdjustEffectiveProcessRightsContract>();
  ASSERT_TRUE(rights);
  EXPECT_EQ(rights->eUid(), 501);
  EXPECT_EQ(rights->eGid(), 20);

  const auto right = sampleContract<AuthorizationDBRightContract>();
  ASSERT_TRUE(right);
  EXPECT_EQ(right->right(), "system.preferences.network");

  const auto copy = sampleContract<AllowCopyContract>();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->path(), "/Volumes/Backup");

  const auto runAs = sampleContract<RunAsUserContract>();
  ASSERT_TRUE(runAs);
  EXPECT_EQ(runAs->username(), "builder");
  EXPECT_TRUE(runAs->authenticatePassword());
  EXPECT_DOUBLE_EQ(runAs->promptDelaySeconds(), 3.0);

  // For these two only success is checked; no field is compared.
  EXPECT_TRUE(sampleContract<DenyExecuteContract>());
  EXPECT_TRUE(sampleContract<AgentPowershellCommandContract>());
}

// Two different rules: the group falls back only when its element is absent, the time whenever its
// number is not above zero.
TEST(ActionContractsTest, JustInTimeMembershipDefaultsAndTimeRule) {
  const auto bare = contractFromBody<JITGroupMembershipContract>("");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->group(), "admin");
  EXPECT_EQ(bare->timeInGroupSeconds(), 300);
  EXPECT_FALSE(bare->removeOnExit());
  EXPECT_FALSE(bare->suppressSudoPassword());

  const auto emptyGroup = contractFromBody<JITGroupMembershipContract>("<Group/>");
  ASSERT_TRUE(emptyGroup);
  EXPECT_EQ(emptyGroup->group(), "");

  // Only "45" is above zero and survives. The zeros and "-30" fail the comparison in make(), and
  // "soon" and the empty text give no positive number, so those five end at 300.
  const std::pair<const char*, std::int64_t> times[] = {{"45", 45},  {"0", 300},    {"-30", 300},
                                                        {"+0", 300}, {"soon", 300}, {"", 300}};
  for (const auto& [text, seconds] : times) {
    const auto jit = contractFromBody<JITGroupMembershipContract>(std::string("<TimeInGroupSec>") +
                                                                  text + "</TimeInGroupSec>");
    ASSERT_TRUE(jit);
    EXPECT_EQ(jit->timeInGroupSeconds(), seconds) << text;
  }
}

// The cases take both ends of the range, 0 and 5, and the values just outside it, 6 and -1. Text
// and a missing element must give the same result as an explicit 0.
TEST(ActionContractsTest, AdvancedMessageTypesOutsideTheKnownRangeAreDenials) {
  const std::pair<const char*, AdvancedMessageType> cases[] = {
      {"<MessageType>0</MessageType>", AdvancedMessageType::denied},
      {"<MessageType>3</MessageType>", AdvancedMessageType::justificationNoContinue},
      {"<MessageType>5</MessageType>", AdvancedMessageType::authenticationRequest},
      {"<MessageType>6</MessageType>", AdvancedMessageType::denied},
      {"<MessageType>-1</MessageType>", AdvancedMessageType::denied},
      {"<MessageType>approval</MessageType>", AdvancedMessageType::denied},
      {"", AdvancedMessageType::denied},
  };
  for (const auto& [body, type] : cases) {
    const auto message = contractFromBody<DisplayAdvancedMessageContract>(body);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->messageType(), type) << body;
  }
  // Empty and missing must stay distinct: the first gives an optional holding empty text, the
  // second an optional without a value.
  const auto empty = contractFromBody<DisplayAdvancedMessageContract>("<ApprovalTypeId/>");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->approvalTypeId(), "");
  const auto missing = contractFromBody<DisplayAdvancedMessageContract>("");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->approvalTypeId());
}

// Bad field values are no error: make() still succeeds, so a caller cannot tell a malformed number
// from an absent one.
TEST(ActionContractsTest, MissingOrMalformedFieldsTakeTheirReadersDefaults) {
  const auto rights = contractFromBody<AdjustEffectiveProcessRightsContract>("");
  ASSERT_TRUE(rights);
  EXPECT_EQ(rights->eUid(), 0);
  EXPECT_EQ(rights->eGid(), 0);

  // "2.5" is not cut to 2 but gives 0 as a whole, and "TRUE" reads as false because its case
  // differs from "true".
  const auto fraction = contractFromBody<RunAsUserContract>(
      "<PromptDelaySeconds>2.5</PromptDelaySeconds>"
      "<AuthenticatePassword>TRUE</AuthenticatePassword>");
  ASSERT_TRUE(fraction);
  EXPECT_DOUBLE_EQ(fraction->promptDelaySeconds(), 0.0);
  EXPECT_FALSE(fraction->authenticatePassword());

  const auto quarantine = contractFromBody<QuarantineFileContract>("");
  ASSERT_TRUE(quarantine);
  EXPECT_EQ(quarantine->filePath(), "");
}

// The same type parses from its own sample above, but the general fixture's item is refused over
// its id. The exact error is compared, so that a failure for another reason does not pass.
TEST(ActionContractsTest, TheCommandItemReadsItsUnprefixedNameAndIdOnly) {
  const auto prefixed = XmlBasedContractFactory::shared().makeContract(
      clientItem(AgentPowershellCommandContract::kTypeName, ""));
  ASSERT_FALSE(prefixed);
  EXPECT_EQ(prefixed.error(), XmlBasedContractError::invalidProperty("ItemId"));
}
