/*
 * Checks the JSON reader's limits on text from outside: how deep it may nest, what its errors
 * reveal and which parts a selection keeps. Results are either a document or an error with a
 * description, a kind and an offset, so each test looks at success first.
 */
#include <gtest/gtest.h>

#include "base/config/util/JsonReader.h"

using zv::JsonReader;

namespace {

// Gives depth opening brackets and as many closing ones, so nested(3) is "[[[]]]".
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
  // The outer object and the values of "a", "b" and "c" make four levels, one more than the limit;
  // the empty innermost object counts as well.
  EXPECT_FALSE(JsonReader::parse(R"({"a": {"b": {"c": {}}}})", 3));
}

TEST(JsonReaderTest, TextThatIsNotJsonIsAnErrorWithTheLibrarysReason) {
  // The last text is a string holding a byte that is not valid UTF-8.
  for (const char* text : {"", "<html>", "[1, 2", "{\"a\": 1} trailing", "\"\xff\""}) {
    SCOPED_TRACE(text);
    const auto read = JsonReader::parse(text);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().description.find("parse error"), std::string::npos)
        << read.error().description;
  }
}

TEST(JsonReaderTest, TheKindAndOffsetOfAnErrorQuoteNothingOfTheText) {
  // An unterminated string: the library's message quotes it.
  const auto read = JsonReader::parse(R"({"key": 1, "other": "SECRET-VALUE)");
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().description.find("SECRET"), std::string::npos) << "the library's text";
  // The description may repeat the contents of the text, so the kind has to be free of them.
  EXPECT_EQ(read.error().kind.find("SECRET"), std::string::npos) << read.error().kind;
  EXPECT_NE(read.error().kind.find("syntax error"), std::string::npos) << read.error().kind;
  // The text is 33 bytes long; the attempt to read past the last one counts too, which gives 34.
  EXPECT_EQ(read.error().offset, 34u) << "the end, where the string was cut off";
}

TEST(JsonReaderTest, ASelectionKeepsOnlyItsPathsAndIgnoresTheDepthOfWhatItDrops) {
  // "*" stands for any key of an object and "[]" for each element of an array; whatever lies below
  // the end of a path is kept whole.
  const JsonReader::Selection keep{{"extensions", "settings", "*", "location"},
                                   {"extensions", "settings", "*", "reasons"},
                                   {"addons", "[]", "id"}};
  // The unselected "big" is nested 100000 deep, far past the limit of 128, and must not make the
  // read fail.
  const std::string text = R"({"big": )" + nested(100000) + R"(,
      "extensions": {"other": 1, "settings": {
          "a": {"location": 2, "state": 0, "reasons": [[1], 2]},
          "b": 7}},
      "addons": [{"id": "x", "name": "y"}, 3, {"type": "t"}]})";
  const auto read = JsonReader::parseSelected(text, keep);
  ASSERT_TRUE(read) << read.error().description;
  // "reasons" keeps its nested array. The plain values 7 and 3 stay although the paths lead on
  // below them, and an element without an "id" remains as an empty object, so the array keeps its
  // length.
  EXPECT_EQ(*read, nlohmann::json::parse(R"({
      "extensions": {"settings": {"a": {"location": 2, "reasons": [[1], 2]}, "b": 7}},
      "addons": [{"id": "x"}, 3, {}]})"));
  // What is kept still counts against the limit, and a fault in a dropped part is still one.
  EXPECT_FALSE(JsonReader::parseSelected(R"({"addons": [{"id": )" + nested(200) + "}]}", keep));
  EXPECT_FALSE(JsonReader::parseSelected(R"({"big": [1, }, "addons": []})", keep));
}
