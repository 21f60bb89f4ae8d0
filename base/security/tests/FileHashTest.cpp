#include <gtest/gtest.h>

#include "base/security/FileHash.h"

using nlohmann::json;
using zv::FileHash;
using zv::HashAlgorithm;

TEST(FileHashTest, WritesIdsOnlyWhenPresent) {
  FileHash record(HashAlgorithm::sha256(), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  EXPECT_EQ(record.toJson(), json::parse(R"({"algorithmId":"1A160EE1-61C1-41F2-8758-A7562E84B358",
      "hashBase64":"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="})"));
  auto decoded = FileHash::fromJson(record.toJson());
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->id);
  EXPECT_FALSE(decoded->fileItemId);

  record.id = 12;
  record.fileItemId = 7;
  decoded = FileHash::fromJson(record.toJson());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->id, 12);
  EXPECT_EQ(decoded->fileItemId, 7);
  EXPECT_EQ(decoded->algorithmId, HashAlgorithm::sha256());

  const FileHash detached = FileHash::detached(record);
  EXPECT_FALSE(detached.id);
  EXPECT_FALSE(detached.fileItemId);
  EXPECT_EQ(detached.hashBase64, record.hashBase64);
}

TEST(FileHashTest, DecodingFailures) {
  const char* md5 = R"("algorithmId":"144dbca2-6f60-4f57-be20-921170055f39")";
  EXPECT_TRUE(FileHash::fromJson(json::parse(std::string("{") + md5 + R"(,"hashBase64":"x"})")));
  for (std::string bad : {
           std::string("{") + md5 + "}",
           std::string(R"({"hashBase64":"x"})"),
           std::string("{") + md5 + R"(,"hashBase64":5})",
           std::string("{") + md5 + R"(,"hashBase64":"x","id":"1"})",
           std::string("{") + md5 + R"(,"hashBase64":"x","fileItemId":1.5})",
           std::string(R"({"algorithmId":"MD5","hashBase64":"x"})"),
           std::string("[]"),
       }) {
    EXPECT_FALSE(FileHash::fromJson(json::parse(bad))) << bad;
  }
  auto auth2 = FileHash::fromJson(
      json::parse(R"({"algorithmId":"FBB9149B-5731-499F-8603-22F7871901F9","hashBase64":"x"})"));
  ASSERT_FALSE(auth2);
  ASSERT_TRUE(auth2.error().algorithmError);
  EXPECT_EQ(auth2.error().algorithmError->code, zv::HashAlgorithmError::Code::UnsupportedAlgorithm);
}
