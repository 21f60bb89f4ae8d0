#include <gtest/gtest.h>

#include "platform/codesign/LoadedCode.h"

namespace {

using platform::ExecutableMapping;
using Source = ExecutableMapping::Source;
using Code = platform::CodeSignError::Code;

ExecutableMapping fileMapping(ExecutableMapping::FileFacts facts) {
  ExecutableMapping mapping;
  mapping.source = Source::file;
  mapping.range = "1000-2000";
  mapping.path = "/usr/lib/libx.so";
  mapping.anonymousKiB = 0;
  mapping.file = facts;
  return mapping;
}

constexpr ExecutableMapping::FileFacts kRootOnly{0, 0100755, 0, 040755, true};

TEST(LoadedCodeTest, OnlyCodeThatRootAloneCanChangePasses) {
  struct Case {
    const char* name;
    ExecutableMapping mapping;
    std::optional<Code> refusal;
    std::string_view text = {};
  };
  auto with = [](auto change) {
    auto mapping = fileMapping(kRootOnly);
    change(mapping);
    return mapping;
  };
  const Case cases[] = {
      {"root's file in root's folder", fileMapping(kRootOnly), std::nullopt},
      {"kernel pages", with([](auto& m) { m = {.source = Source::kernel, .path = "[vdso]"}; }),
       std::nullopt},
      {"user's file", fileMapping({1000, 0100755, 0, 040755, true}), Code::untrustedCode,
       "which others than root can change"},
      {"group-writable file", fileMapping({0, 0100775, 0, 040755, true}), Code::untrustedCode},
      {"others-writable file", fileMapping({0, 0100757, 0, 040755, true}), Code::untrustedCode},
      {"user's folder", fileMapping({0, 0100755, 1000, 040755, true}), Code::untrustedCode,
       "in a folder that others than root can change"},
      {"sticky shared folder", fileMapping({0, 0100755, 0, 041777, true}), Code::untrustedCode},
      {"path names another file", fileMapping({0, 0100755, 0, 040755, false}), Code::untrustedCode,
       "which is not the file now at that path"},
      {"file that cannot be inspected", with([](auto& m) { m.file.reset(); }), Code::untrustedCode,
       "which cannot be inspected"},
      {"anonymous memory",
       with([](auto& m) { m = {.source = Source::anonymous, .range = "7f00-7f01"}; }),
       Code::untrustedCode, "runs code from 7f00-7f01, memory that no file backs"},
      {"memory-only file",
       with([](auto& m) { m = {.source = Source::memoryFile, .path = "/memfd:jit"}; }),
       Code::untrustedCode, "a file that exists only in memory"},
      {"code patched in place", with([](auto& m) { m.anonymousKiB = 4; }), Code::untrustedCode,
       "which was changed in memory"},
      // A replaced file is judged by the file that was mapped, never by the one at the path now.
      {"replaced by root's file", with([](auto& m) {
         m.deleted = true;
         m.file->samePathAndFile = false;
       }),
       std::nullopt},
      {"replaced, mapped file not readable", with([](auto& m) {
         m.deleted = true;
         m.file.reset();
       }),
       Code::loadedCodeReplaced, "restart the program"},
      {"replaced, mapped file a user's", with([](auto& m) {
         m.deleted = true;
         m.file = {1000, 0100755, 0, 040755, false};
       }),
       Code::untrustedCode, "which others than root can change"},
      {"replaced, mapped file group-writable", with([](auto& m) {
         m.deleted = true;
         m.file = {0, 0100775, 0, 040755, false};
       }),
       Code::untrustedCode, "which others than root can change"},
      {"replaced, in a folder others can change", with([](auto& m) {
         m.deleted = true;
         m.file = {0, 0100755, 0, 041777, false};
       }),
       Code::untrustedCode, "in a folder that others than root can change"},
      {"replaced and patched in place", with([](auto& m) {
         m.deleted = true;
         m.anonymousKiB = 4;
       }),
       Code::untrustedCode, "which was changed in memory"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    const std::vector<ExecutableMapping> mappings = {fileMapping(kRootOnly), item.mapping};
    const auto verdict = platform::checkLoadedCode(42, mappings);
    ASSERT_EQ(verdict.has_value(), !item.refusal.has_value());
    if (verdict) continue;
    EXPECT_EQ(verdict.error().code, *item.refusal);
    EXPECT_NE(verdict.error().description.find("Process 42 runs code from"), std::string::npos);
    EXPECT_NE(verdict.error().description.find(item.text), std::string::npos)
        << verdict.error().description;
  }
}

}  // namespace
