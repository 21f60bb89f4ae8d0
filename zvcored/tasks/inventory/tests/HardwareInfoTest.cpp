// The sysctl reader and the hardware facts on a scripted sysctl source and fixed machine facts.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/system/scripted/ScriptedSysctlSource.h"
#include "testing/support/FakeMachineFacts.h"
#include "testing/support/TestRoot.h"
#include "zvcored/tasks/inventory/HardwareInfo.h"
#include "zvcored/tasks/inventory/Sysctl.h"

using namespace zv::tasks;

namespace {

// A scripted source installed for the life of the value, answering as a Mac Pro would.
class ScopedSysctl {
 public:
  ScopedSysctl() : source_(std::make_shared<platform::ScriptedSysctlSource>()) {
    source_->setString("hw.product", "MacPro7,1");
    // The template type fixes how many bytes the source answers with. The reader checks that size
    // against the type it wants, so these types must match the ones HardwareInfo reads.
    source_->setNumber<std::int32_t>("hw.packages", 1);
    source_->setNumber<std::uint64_t>("hw.memsize", 34359738368ull);
    // The source is shared, not copied, so answers a test changes later through operator-> are
    // seen by the next read.
    platform::setSysctlSourceForTesting(source_);
  }
  // The source is set for the whole process, so it must be taken out again or later tests would
  // read these answers.
  ~ScopedSysctl() { platform::setSysctlSourceForTesting(nullptr); }
  platform::ScriptedSysctlSource* operator->() { return source_.get(); }

 private:
  std::shared_ptr<platform::ScriptedSysctlSource> source_;
};

class HardwareInfoTest : public ::testing::Test {
 protected:
  testing_support::ScopedMachineFacts facts;
  ScopedSysctl sysctl;
  testing_support::LogCapture log;
};

}  // namespace

TEST(ModelNameTest, AnIdentifierIsNamedByItsBaseAndSuffix) {
  // The base is the part before the first digit. "Mac13,1" and "Mac14,3" share the base "Mac" but
  // get different names, so there the numbers count too. An unlisted base such as "VMware" becomes
  // "Apple device", and an empty identifier stays empty.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"MacBookPro18,3", "MacBook Pro"},
      {"MacBookAir10,1", "MacBook Air"},
      {"Macmini9,1", "Mac mini"},
      {"iMacPro1,1", "iMac Pro"},
      {"iMac21,1", "iMac"},
      {"Mac13,1", "Mac Studio"},
      {"Mac14,3", "Mac"},
      {"VMware7,1", "Apple device"},
      {"VirtualMac2,1", "Apple Virtual Machine"},
      // The suffix rule comes before the rule for the base "Mac".
      {"MacPro7,1", "Mac Pro"},
      // What a failed hw.product read gives.
      {"Mac0,0", "Mac"},
      // Without digits the whole identifier is the base.
      {"VirtualMac", "Apple Virtual Machine"},
      {"Parallels", "Apple Virtual Machine"},
      {"MacBookPro", "MacBook Pro"},
      {"", ""},
  };
  for (const auto& [identifier, name] : cases)
    EXPECT_EQ(HardwareInfo::modelNameFromIdentifier(identifier), name) << identifier;
}

TEST(ModelNameTest, AProductNameLosesItsLastParenthesisedPart) {
  // One part is cut, from the end: "A (B) (C)" keeps "(B)". A trailing number goes as well, as in
  // "Apple Virtual Machine 1". "(Only)" stays whole, since cutting it would leave no name.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"MacBook Pro (14-inch, 2021)", "MacBook Pro"},
      {"Apple Virtual Machine 1", "Apple Virtual Machine"},
      {"Mac Studio", "Mac Studio"},
      {"A (B) (C)", "A (B)"},
      {"Standard PC (Q35 + ICH9, 2009)", "Standard PC"},
      {"(Only)", "(Only)"},
      {"", ""},
  };
  for (const auto& [product, name] : cases)
    EXPECT_EQ(HardwareInfo::modelNameFromProductName(product), name) << product;
}

TEST_F(HardwareInfoTest, EveryFactComesFromItsSourceAndTheProductNameWinsOverTheIdentifier) {
  auto info = HardwareInfo::make();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->serialNumber, "C02TEST0001");
  EXPECT_EQ(info->platformUUID, "4C4C4544-0037-3010-8052-B4C04F4E4A32");
  EXPECT_EQ(info->product, "MacPro7,1");
  // No product name has been set by the test yet, and the result is the name that the identifier
  // "MacPro7,1" maps to.
  EXPECT_EQ(info->modelName, "Mac Pro");
  EXPECT_EQ(info->packages, 1);
  EXPECT_EQ(info->memSize, 34359738368ull);

  struct Case {
    std::string property;
    std::string productName;
    std::string modelName;
  };
  // The lengths are given so that the closing NUL is part of the property: the first text has 27
  // characters and 28 bytes. An empty product name still wins over the identifier, so the model
  // name becomes empty and not "Mac Pro". The byte 0xff is replaced by U+FFFD, which is ef bf bd
  // in UTF-8.
  const std::vector<Case> cases{
      {std::string("MacBook Pro (14-inch, 2021)\0", 28), "MacBook Pro (14-inch, 2021)",
       "MacBook Pro"},
      // A lone NUL is an empty name, and the model name with it.
      {std::string("\0", 1), "", ""},
      // Bytes that are no UTF-8 are replaced, not refused.
      {std::string("Mac\xff Studio\0", 12), "Mac\xef\xbf\xbd Studio", "Mac\xef\xbf\xbd Studio"},
  };
  for (const auto& c : cases) {
    // The facts are read again by each call, so changing the fake between calls is enough.
    facts->product = c.property;
    EXPECT_EQ(HardwareInfo::appleSiliconProductName(), c.productName);
    EXPECT_EQ(HardwareInfo::make()->modelName, c.modelName);
  }
}

// The reads the original platform treats as unfailing: hw.product and hw.packages fall back,
// a failed memory size fails the group.
TEST_F(HardwareInfoTest, EachReadFailsAsItsRuleSays) {
  sysctl->set("hw.product", std::unexpected(EIO));
  sysctl->set("hw.packages", std::unexpected(EPERM));
  auto info = HardwareInfo::make();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->product, "Mac0,0");
  EXPECT_EQ(info->modelName, "Mac");
  // The fallback equals the scripted value, so it is the log line below that shows the read
  // failed.
  EXPECT_EQ(info->packages, 1);
  EXPECT_TRUE(log->contains("Call to sysctl(\"hw.product\") unexpectedly failed"));
  EXPECT_TRUE(log->contains("Call to sysctl(\"hw.packages\") unexpectedly failed"));

  // The value now has four bytes where the memory size is read as eight, so the size is refused
  // before the number matters.
  sysctl->setNumber<std::uint32_t>("hw.memsize", 16);
  EXPECT_EQ(HardwareInfo::make().error(), "The sysctl value does not have the size of its type.");
  sysctl->set("hw.memsize", std::unexpected(ENOENT));
  EXPECT_EQ(HardwareInfo::make().error(),
            "The sysctl call failed: No such file or directory (POSIX error 2).");
  // hw.memsize still fails at this point, yet the error is about the serial number: a missing
  // serial is reported first.
  facts->serial.reset();
  EXPECT_EQ(HardwareInfo::make().error(),
            "Failed to read the DMI product serial number (/sys/class/dmi/id/product_serial).");
}

TEST_F(HardwareInfoTest, TheReaderTellsItsErrorsApart) {
  // Four bytes are too few for a 64-bit read and exactly right for a 32-bit one. There the first
  // byte is the lowest on a little-endian machine, which gives 0x04030201.
  sysctl->set("test.short", std::string("\x01\x02\x03\x04", 4));
  // Ten bytes with a NUL after the second: the string ends there and the rest is dropped.
  sysctl->set("test.text", std::string("ok\0ignored", 10));
  // 0xc3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it. This reader refuses such
  // text, whereas the product name above has its bad bytes replaced.
  sysctl->set("test.broken", std::string("\xc3\x28\0", 3));
  // 4000 is no errno value the system names, so it must come out as unknown and not as a POSIX
  // error.
  sysctl->set("test.nameless", std::unexpected(4000));
  // Dereferences the result unchecked, so it may be used only for names the source already answers
  // for.
  const auto keys = [](std::string_view name) { return *Sysctl::keys(name); };

  EXPECT_EQ(Sysctl::keys("hw.packages")->size(), 2u);
  EXPECT_EQ(Sysctl::keys("kern.nothing").error(),
            (SysctlError{SysctlError::Code::posixError, ENOENT}));
  EXPECT_EQ(Sysctl::value<std::uint64_t>(keys("test.short")).error().code,
            SysctlError::Code::invalidSize);
  EXPECT_EQ(Sysctl::value<std::uint32_t>(keys("test.short")), 0x04030201u);
  EXPECT_EQ(Sysctl::string(keys("test.text")), "ok");
  EXPECT_EQ(Sysctl::string(keys("test.broken")).error().code, SysctlError::Code::malformedUTF8);
  EXPECT_EQ(Sysctl::data(keys("test.nameless")).error().code, SysctlError::Code::unknown);
}
