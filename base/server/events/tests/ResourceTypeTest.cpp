/*
 * Checks how resource types and data classes read and print their ids. A resource type prints with
 * braces and reads with or without them, while a data class prints plain and its constructor
 * refuses braces.
 */
#include <gtest/gtest.h>

#include "base/server/events/DataClass.h"
#include "base/server/events/ResourceType.h"

using zv::DataClass;
using zv::ResourceType;

TEST(ResourceTypeTest, ReadsEitherFormAndCaseAndPrintsBraced) {
  EXPECT_EQ(ResourceType::fromText("{493435F7-3B17-4C4C-B07F-C23E7AB7781F}"),
            ResourceType::computer());
  EXPECT_EQ(ResourceType::fromText("493435f7-3b17-4c4c-b07f-c23e7ab7781f"),
            ResourceType::computer());
  // Text that is no id gives an empty optional instead of an exception.
  EXPECT_EQ(ResourceType::fromText("not a guid"), std::nullopt);
  EXPECT_EQ(ResourceType::fromText(""), std::nullopt);
  EXPECT_EQ(ResourceType::GlobalWindowsUsers::userIdDomain().description(),
            "{5ED69248-EE80-4593-A657-69FF4927EC2B}");
  EXPECT_EQ(ResourceType::GlobalWindowsUsers::userIdDomain_keyed().description(),
            "{56C52A06-D2F2-4456-95F1-59DB8078C1AD}");
}

TEST(ResourceTypeTest, DataClassesPrintPlainSoTheSameGuidPrintsTwoWays) {
  EXPECT_EQ(DataClass::hash().description(), "4D7C8BFF-22C3-40F6-8F95-6410EBD4C1D9");
  // Built from the same raw id, so the difference in print comes from the type alone.
  const ResourceType type(DataClass::hash().rawValue);
  EXPECT_EQ(type.description(), "{4D7C8BFF-22C3-40F6-8F95-6410EBD4C1D9}");
  EXPECT_EQ(DataClass("c11abc29-01d2-45db-9eb5-69d246147830"),
            DataClass::applicationJustifyAction());
  // Same id as above; the braces alone make it throw.
  EXPECT_THROW(DataClass("{c11abc29-01d2-45db-9eb5-69d246147830}"), std::logic_error);
}
