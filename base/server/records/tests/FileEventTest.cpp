/*
 * Checks how file events travel as JSON: the exact text of a full event, the difference between
 * absent and empty fields, the refusal of wrong types, and the array payload. A single sample
 * event, with or without right events, feeds most cases. Where a full event is decoded, the result
 * is encoded again and compared as text, as FileEvent has no equality operator.
 */
#include <gtest/gtest.h>

#include "base/server/records/FileEvent.h"

using namespace zv;
using nlohmann::json;

namespace {

const std::string kGoldenFileEvent =
    R"({"filePath":"/Applications/Editor.app","fileHashes":[{"algorithmId":)"
    R"("1A160EE1-61C1-41F2-8758-A7562E84B358","hashBase64":"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="}],)"
    R"("rightEvents":[{"name":"system.privilege.admin","notGranted":true}],"isAppBundle":true})";

// The right events are the one field a caller can leave out, since the constructor takes the other
// three as plain values.
FileEvent sampleFileEvent(std::optional<std::vector<RightEvent>> rights) {
  return FileEvent(
      "/Applications/Editor.app",
      {FileHash(HashAlgorithm::sha256(), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=")},
      std::move(rights), true);
}

}  // namespace

TEST(FileEventTest, GoldenJsonBothWays) {
  const auto event = sampleFileEvent(std::vector{RightEvent{"system.privilege.admin", true}});
  EXPECT_EQ(event.toJson().dump(), kGoldenFileEvent);

  // Keys in any order decode alike.
  const auto reordered = json::parse(
      R"({"isAppBundle":true,"rightEvents":[{"notGranted":true,"name":"system.privilege.admin"}],)"
      R"("fileHashes":[{"hashBase64":"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=",)"
      R"("algorithmId":"1a160ee1-61c1-41f2-8758-a7562e84b358"}],"filePath":"/Applications/Editor.app"})");
  auto decoded = FileEvent::fromJson(reordered);
  ASSERT_TRUE(decoded) << decoded.error().description();
  // The reordered text has its algorithm id in lower case, so matching the golden text also shows
  // that it is written back in upper case.
  EXPECT_EQ(decoded->toJson().dump(), kGoldenFileEvent);
}

TEST(FileEventTest, AbsentFieldsStayAbsentAndEmptyListsStayEmpty) {
  const auto withoutRights = sampleFileEvent(std::nullopt).toJson();
  EXPECT_FALSE(withoutRights.contains("rightEvents"));
  auto decoded = FileEvent::fromJson(json::parse(withoutRights.dump()));
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->rightEvents);

  auto empty = FileEvent::fromJson(json::object());
  ASSERT_TRUE(empty);
  // Tests presence only; a flag that was present but false would fail here too.
  EXPECT_FALSE(empty->filePath || empty->fileHashes || empty->rightEvents || empty->isAppBundle);
  EXPECT_EQ(empty->toJson().dump(), "{}");

  // An explicit null reads the same as a missing key.
  auto nulls = FileEvent::fromJson(json::parse(R"({"filePath":null,"rightEvents":null})"));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->filePath || nulls->rightEvents);

  auto emptyRights = FileEvent::fromJson(json::parse(R"({"rightEvents":[]})"));
  ASSERT_TRUE(emptyRights);
  // An empty list is present but has no elements, unlike the null above.
  ASSERT_TRUE(emptyRights->rightEvents);
  EXPECT_TRUE(emptyRights->rightEvents->empty());
}

TEST(FileEventTest, AWrongTypeOrIncompleteRightFailsTheWholeEvent) {
  // Beyond plain wrong types, the list has rights lacking one of their two keys, a hash without
  // its algorithm id, and an array in place of the event object.
  for (const auto* text : {R"({"filePath":5})", R"({"isAppBundle":"yes"})", R"({"fileHashes":{}})",
                           R"({"rightEvents":[{"name":"system.privilege.admin"}]})",
                           R"({"rightEvents":[{"notGranted":false}]})",
                           R"({"fileHashes":[{"hashBase64":"x"}]})", R"([])"})
    EXPECT_FALSE(FileEvent::fromJson(json::parse(text))) << text;
  auto missing = RightEvent::fromJson(json::parse(R"({"name":"system.privilege.admin"})"));
  ASSERT_FALSE(missing);
  // Decoded alone, a right names its own missing key; within an event the same message appears
  // inside the error for "rightEvents".
  EXPECT_EQ(missing.error().description(), "The key \"notGranted\" is missing.");
}

TEST(FileEventTest, PayloadIsAJsonArrayOfEvents) {
  // The second event has no fields at all, yet still counts as an element, written as {}.
  const std::vector<FileEvent> events{sampleFileEvent(std::nullopt), FileEvent{}};
  auto payload = FileEvent::payload(events);
  ASSERT_TRUE(payload);
  EXPECT_EQ(json::parse(*payload).size(), 2u);
  auto decoded = FileEvent::fromPayload(*payload);
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[0].filePath, "/Applications/Editor.app");

  // In turn: an object in place of the array, an event with a mistyped path, and text cut short.
  EXPECT_FALSE(FileEvent::fromPayload("{}"));
  EXPECT_FALSE(FileEvent::fromPayload("[{\"filePath\":1}]"));
  EXPECT_FALSE(FileEvent::fromPayload("[{"));

  FileEvent rawBytes;
  // The bytes 0xFF and 0xFE never occur in UTF-8, so the event can be built but not written.
  rawBytes.filePath = std::string("/tmp/\xff\xfe");
  auto refused = FileEvent::payload({rawBytes});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("cannot be written as JSON"), std::string::npos);
}
