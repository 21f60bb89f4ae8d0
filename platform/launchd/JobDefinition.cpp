/*
 * Turns a job property list on disk into a checked job: first its identity, taken from the path
 * alone, then its contents. JobIdentity::of takes only a "<label>.plist" name directly inside the
 * launch daemons or launch agents folder. JobDefinition::read calls it before opening the file,
 * then holds the label inside against the one from the name. The first failure ends the work and
 * comes back as text.
 */
#include "platform/launchd/JobDefinition.h"

#include <algorithm>

#include "platform/files/AtomicFile.h"
#include "platform/plist/PropertyList.h"
#include "platform/root/SystemRoot.h"

namespace platform {
namespace {

constexpr std::string_view kJobSuffix = ".plist";
// Far beyond any job file; the name also becomes a unit name, which systemd caps at 255.
constexpr std::size_t kMaxLabelLength = 200;
constexpr std::uintmax_t kMaxJobFileBytes = 1 << 20;

// Compares ASCII ranges itself, so the locale has no say. A slash, space, '%' or '@' is refused,
// which lets SystemdLaunchctl put labels into unit names and unit text unescaped.
bool isLabelCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// Compares path text only: "a/./b" equals "a/b", but symbolic links are not resolved.
bool isSameFolder(const std::filesystem::path& folder, std::string_view logical) {
  return folder.lexically_normal() == SystemRoot::resolve(logical).lexically_normal();
}

// The program as a logical path: a bare name is the install folder's program.
std::expected<std::string, std::string> programPath(const std::string& program) {
  // "." and ".." hold no slash, so without this they would pass as bare names and stand for the
  // install folder or its parent.
  if (program.empty() || program == "." || program == "..")
    return std::unexpected("The job names no program.");
  if (program.find('/') == std::string::npos)
    return (std::filesystem::path(SystemRoot::kInstallFolder) / program).string();
  // "bin/tool" ends here: it has a slash but no root, so its meaning would hang on the current
  // folder.
  if (!program.starts_with('/'))
    return std::unexpected("The job's program \"" + program + "\" is neither a name nor absolute.");
  return program;
}

}  // namespace

std::expected<JobIdentity, std::string> JobIdentity::of(const std::filesystem::path& jobFile) {
  const auto name = jobFile.filename().string();
  if (!name.ends_with(kJobSuffix))
    return std::unexpected("The job file " + jobFile.string() + " is not named \"<label>.plist\".");
  JobIdentity identity;
  // "a.b.plist" gives "a.b". The suffix check above keeps the subtraction from wrapping, and a
  // file named just ".plist" leaves an empty label, refused next.
  identity.label = name.substr(0, name.size() - kJobSuffix.size());
  if (identity.label.empty() || identity.label.size() > kMaxLabelLength ||
      !std::ranges::all_of(identity.label, isLabelCharacter) || identity.label.starts_with('.'))
    return std::unexpected("The job label \"" + identity.label + "\" is not one this layer takes.");
  const auto folder = jobFile.parent_path();
  if (isSameFolder(folder, SystemRoot::kLaunchDaemonsFolder))
    identity.kind = JobKind::boot;
  else if (isSameFolder(folder, SystemRoot::kLaunchAgentsFolder))
    identity.kind = JobKind::logon;
  else
    return std::unexpected("The job file " + jobFile.string() + " is in no job folder.");
  return identity;
}

std::expected<JobDefinition, std::string> JobDefinition::read(
    const std::filesystem::path& jobFile) {
  auto identity = JobIdentity::of(jobFile);
  if (!identity) return std::unexpected(identity.error());
  const auto bytes = readWholeFile(jobFile, {.maxBytes = kMaxJobFileBytes, .followLinks = false});
  if (!bytes) return std::unexpected(jobFile.string() + ": " + bytes.error().message());
  const auto list = parsePropertyList(*bytes);
  if (!list) return std::unexpected(jobFile.string() + ": " + list.error());

  const auto* label = list->find("Label");
  // A missing key, a value that is no string and a different label all end here; the null checks
  // must come before the dereference.
  if (!label || !label->as<std::string>() || *label->as<std::string>() != identity->label)
    return std::unexpected("The job's label does not match its file name " + jobFile.string());
  const auto* arguments = list->find("ProgramArguments");
  const auto* array = arguments ? arguments->as<PlistValue::Array>() : nullptr;
  if (!array || array->empty())
    return std::unexpected("The job " + identity->label + " has no program arguments.");
  // Moves the identity out, so from here on the label must be read from job.identity.
  JobDefinition job{std::move(*identity), {}, std::nullopt};
  for (const auto& argument : *array) {
    const auto* text = argument.as<std::string>();
    if (!text)
      return std::unexpected("The job " + job.identity.label +
                             " has an argument that is no string.");
    job.programArguments.push_back(*text);
  }
  // front() exists because an empty array was refused above. Only the program is rewritten; the
  // other arguments stay as the file has them.
  auto program = programPath(job.programArguments.front());
  if (!program) return std::unexpected(program.error());
  job.programArguments.front() = std::move(*program);
  // A working directory that is absent or no string is left unset and does not fail the job.
  if (const auto* folder = list->find("WorkingDirectory"); folder && folder->as<std::string>())
    job.workingDirectory = *folder->as<std::string>();
  return job;
}

}  // namespace platform
