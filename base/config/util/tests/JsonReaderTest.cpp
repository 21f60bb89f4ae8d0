#include <gtest/gtest.h>

#include "base/config/util/JsonReader.h"

using zv::JsonReader;

namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(JsonReaderTest, ReadsDocumentsUpToTheDepthLimitAndRefusesDeeperOnes) {
  const auto read = JsonReader::parse(R"({"a": [1, {"b": "c"}], "d": null})");
  ASSERT_TRUE(read) << read.error().description;
  EXPECT_EQ(read->at("a").at(1).at("b"), "c");

  EXPECT_TRUE(JsonReader::parse(nested(JsonReader::kDefaultMaximumDepth)));
  const auto tooDeep = JsonReader::parse(nested(JsonReader::kDefaultMaximumDepth + 1));
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().description, "the JSON text is nested deeper than 128 levels");
  // Deep enough that building it and then copying or printing it would exhaust the stack.
  EXPECT_FALSE(JsonReader::parse(std::string(1000000, '[')));
  EXPECT_FALSE(JsonReader::parse(std::string(1000000, '{')));
  EXPECT_TRUE(JsonReader::parse(nested(3), 3));
  EXPECT_FALSE(JsonReader::parse(R"({"a": {"b": {"c": {}}}})", 3));
}

TEST(JsonReaderTest, TextThatIsNotJsonIsAnErrorWithTheLibrarysReason) {
  for (const char* text : {"", "<html>", "[1, 2", "{\"a\": 1} trailing", "\"\xff\""}) {
    SCOPED_TRACE(text);
    const auto read = JsonReader::parse(text);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().description.find("parse error"), std::string::npos)
        << read.error().description;
  }
}
