/*
 * Finds a readable name for a path by looking at the folders above it for an application bundle,
 * and falls back to the file name.
 */
#include "eventprocessor/command/FileDisplayName.h"

#include <filesystem>
#include <optional>

#include "platform/bundle/Bundle.h"

namespace zv::eventprocessor {
namespace {

// Treats an empty entry as a missing one, so that an empty display name still lets the bundle name
// be used.
std::optional<std::string> nonEmpty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

std::optional<std::string> bundleName(const std::filesystem::path& folder) {
  const auto bundle = platform::Bundle::open(folder);
  if (!bundle || !bundle->infoDictionary()) return std::nullopt;
  if (auto display = nonEmpty(bundle->string("CFBundleDisplayName"))) return display;
  return nonEmpty(bundle->string("CFBundleName"));
}

}  // namespace

std::string fileDisplayName(std::string_view path) {
  if (path.empty() || path.back() == '/' || path.back() == '\\') return {};
  const std::filesystem::path file(path);
  // Up from the file itself while a parent remains: "/" alone is never a bundle.
  for (auto candidate = file; candidate.has_relative_path() && candidate != candidate.root_path();
       candidate = candidate.parent_path()) {
    if (candidate.extension() != ".app") continue;
    if (auto name = bundleName(candidate)) return *name;
    // The search ends at the innermost ".app" even if it yields no name. For "/A.app/B.app/tool"
    // with a nameless B.app the result is "tool", not the name of A.app.
    break;
  }
  return file.filename().string();
}

}  // namespace zv::eventprocessor
