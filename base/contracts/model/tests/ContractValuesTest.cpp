#include <gtest/gtest.h>

#include <string>

#include "base/contracts/model/ContractValues.h"

namespace {

// Plain ASCII takes a shortcut; text with any other character goes through the Unicode rules.
TEST(ContractValuesTest, LowercasingAsciiAndUnicodeText) {
  struct Case {
    std::string text;
    std::string lower;
  };
  const Case cases[] = {
      {"", ""},
      {"/Usr/Bin/CodeSign --Force", "/usr/bin/codesign --force"},
      {"@[\\]^_`{|}~ 09 AZ az", "@[\\]^_`{|}~ 09 az az"},
      {std::string("A\0B", 3), std::string("a\0b", 3)},
      {"/Applications/ÄÖÜ Tool.app", "/applications/äöü tool.app"},
      {"ΣΟΦΙΑ Straße", "σοφια straße"},
      {"İstanbul", "i̇stanbul"},
      {"Bad\xff"
       "Byte",
       "bad\xef\xbf\xbd"
       "byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(zv::unicodeLowercase(c.text), c.lower) << c.text;
}

}  // namespace
