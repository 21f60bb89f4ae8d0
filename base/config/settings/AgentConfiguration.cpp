/*
 * Holds the agent's settings in memory behind one recursive mutex and moves them to and from disk.
 * A file is loaded into a RawConfig, from which the constructor fills the fields with defaults,
 * endpoints and algorithm objects; save() goes the other way through rawConfigRepresentation().
 * Beside the configuration lie the install code and a last good copy, from which
 * restoreFromGoodCopy() repairs a lost or damaged file before an object is built from it. Methods
 * ending in Locked expect the caller to hold the mutex, and the recursive lock lets public methods
 * call one another.
 */
#include "base/config/settings/AgentConfiguration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include "base/config/log/LogCategories.h"
#include "base/config/names/Constants.h"
#include "base/config/settings/AgentConfig.h"
#include "base/config/settings/JsonMembers.h"
#include "base/config/settings/QelConfig.h"
#include "base/security/BearerTokenCache.h"
#include "base/security/SecurityUtilities.h"
#include "base/server/AgentAPI.h"
#include "platform/files/AtomicFile.h"
#include "platform/root/SystemRoot.h"

namespace zv {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

const platform::Logger& agentConfigurationLogger() {
  static const platform::Logger instance = commonLogger(LogCategory::agentConfiguration);
  return instance;
}

// In larger units: 300000 ms is 5 minutes, 14400 s is 4 hours and 86400000 ms is 24 hours. The
// polling and registration values are kept in milliseconds, the approval in seconds.
constexpr double kDefaultPollingMilliseconds = 300000;
constexpr double kDefaultJitApprovalSeconds = 14400;
constexpr double kDefaultRegisterTimeMilliseconds = 86400000;
constexpr const char* kDatabaseFolder = "ClientItems";
constexpr const char* kDatabaseSuffix = "._CIC2.db";
constexpr const char* kLegacyDatabasePrefix = "/Library/Application Support/Quarvent";

std::string certificatesDirectoryOf(const std::string& agentDirectory) {
  return agentDirectory + "/Certificates";
}

// The install code enrols a machine with the server: log lines say only whether there is one.
std::string maskedInstallCode(const std::optional<std::string>& code) {
  return code ? "(set)" : "none";
}

// A name component that is always one file name: no separators and no NUL.
std::string asFileNameComponent(std::string text) {
  for (char& c : text)
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  return text;
}

std::vector<XmlSignatureAlgorithmPtr> defaultSignatureAlgorithms() {
  return {std::make_shared<RsaSha1XmlSignatureAlgorithm>(),
          std::make_shared<RsaSha256XmlSignatureAlgorithm>()};
}

std::vector<HashAlgorithm> defaultHashAlgorithms() {
  return {HashAlgorithm::md5(), HashAlgorithm::sha1(), HashAlgorithm::sha256()};
}

// Makes a whole number still look like a double: 30 is printed as "30.0", while 0.5 stays as it
// is. The search for "e" or "E" spares exponents, and the one for "n" spares "inf" and "nan",
// where ".0" would make no sense.
std::string shortestDouble(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// A configuration that names neither a server nor a platform holds the defaults: the agent can
// do nothing with it, and it never stands in for one that did.
bool namesServer(const RawConfig& raw) {
  // One of the three is enough, so a configuration with only a platform ID still counts and may
  // become the last good copy.
  return raw.baseUrl || raw.baseUrlOverride || raw.platformId;
}

// Goes by way of text because the two JSON types keep members differently: the plain one sorts
// them, the ordered one keeps the order it reads. Values that pass through here have sorted
// members, so rewriteIfRejected() can compare two of them without regard to the order in the file.
nlohmann::ordered_json ordered(const nlohmann::json& value) {
  return nlohmann::ordered_json::parse(value.dump());
}

constexpr const char* kEnabledPolicies = "enabledPolicies";

// A file's members of the wrong type, as far as the last good copy gives them.
struct MembersFromCopy {
  std::string text;  // the file with them as the copy has them (left out where it has none)
  RawConfig::Problems taken;     // those the copy gave
  RawConfig::Problems notGiven;  // those it has no sound value for either, as the file has them
};

// Keeps only the members whose type is wrong. Other problems are left out, since they are no
// reason to take a value from the copy.
RawConfig::Problems wrongTypesOf(const RawConfig::Problems& problems) {
  RawConfig::Problems wrong;
  for (const auto& bad : problems.badMembers)
    if (bad.wrongType) wrong.badMembers.push_back(bad);
  return wrong;
}

// Rebuilds the configuration text with the named members taken from the copy and everything else
// as the file has it. It fails only when the file cannot be read or either text is no JSON object.
// It writes nothing itself; restoreFromGoodCopy() decides what to do with the result.
std::expected<MembersFromCopy, std::string> membersFromCopy(const std::string& filePath,
                                                            const RawConfig::Problems& wrong,
                                                            const std::string& copyText) {
  auto text = platform::readWholeFile(platform::SystemRoot::resolve(filePath));
  if (!text) return std::unexpected(text.error().message());
  auto file = nlohmann::ordered_json::parse(*text, nullptr, false);
  const auto copy = nlohmann::ordered_json::parse(copyText, nullptr, false);
  if (!file.is_object() || !copy.is_object()) return std::unexpected("not a JSON object");
  RawConfig::Problems copyProblems;
  (void)RawConfig::decode(nlohmann::json::parse(copyText), &copyProblems);
  // Decoding the copy is done only for its list of problems. A member with any problem there, not
  // just a wrong type, is not taken, because it would replace one bad value with another.
  std::set<std::string> unsoundInCopy;
  for (const auto& bad : copyProblems.badMembers) unsoundInCopy.insert(bad.member);
  MembersFromCopy result;
  for (const auto& bad : wrong.badMembers) {
    if (unsoundInCopy.contains(bad.member)) {
      result.notGiven.badMembers.push_back(bad);
      continue;
    }
    // A member the copy lacks is removed from the file's text and still counts as taken: the copy
    // says that it was not set, so the next load uses its default.
    if (const auto found = copy.find(bad.member); found != copy.end())
      file[bad.member] = *found;
    else
      file.erase(bad.member);
    result.taken.badMembers.push_back(bad);
  }
  result.text = JsonMembers::writeSettingsJson(file);
  return result;
}

// What the core daemon does with members of the wrong type that no copy gives: it holds them at
// their defaults and saves those, but for the list of enabled policies, whose default would
// enable none.
void logMembersNoCopyGives(const std::string& filePath, const RawConfig::Problems& notGiven,
                           const std::string& why) {
  // The message depends on which members are left. With enabledPolicies alone, only the first
  // sentence is used; with it and another member, both are joined by ", and the others are";
  // without it, the text starts with "they are". The caller passes a list that is not empty, or
  // the outcome would be blank.
  const auto isPolicies = [](const auto& bad) { return bad.member == kEnabledPolicies; };
  const bool policies = std::ranges::any_of(notGiven.badMembers, isPolicies);
  const bool others = !std::ranges::all_of(notGiven.badMembers, isPolicies);
  std::string outcome;
  if (policies)
    outcome =
        "the list of enabled policies is kept as the file has it until the core daemon has one "
        "of its own";
  if (others)
    outcome += std::string(policies ? ", and the others are" : "they are") +
               " left at their defaults, which the core daemon writes into the file";
  agentConfigurationLogger().error(
      "The agent configuration {} has members of the wrong type ({}), which its last good copy "
      "cannot give ({}): {}.",
      filePath, notGiven.wrongTypes(), why, outcome);
}

void printGuidList(std::ostream& out, const std::vector<Uuid>& ids) {
  out << "\n  " << ids.size() << (ids.size() == 1 ? " element" : " elements") << "\n";
  for (const auto& id : ids) out << "  - " << id.uuidString() << "\n";
}

}  // namespace

// The object is made at the first call and not destroyed, so code that still runs while the
// process exits can use it. The first call reads the configuration file and the signing items, so
// restoring or migrating the file has to come before it to have an effect on what it holds.
AgentConfiguration& AgentConfiguration::shared() {
  static AgentConfiguration* instance =
      new AgentConfiguration(std::string(Constants::File::agentConfiguration));
  return *instance;
}

// Keeps the code beside whatever configuration is named, so a test with its own folder does not
// touch the installed one: "/tmp/a/agentconfiguration.json" gives "/tmp/a/installcode".
std::string AgentConfiguration::installCodeFileOf(const std::string& filePath) {
  return (std::filesystem::path(filePath).parent_path() /
          std::filesystem::path(Constants::File::installCode).filename())
      .string();
}

// Reads the configuration and adds the install code from its own file when the configuration has
// none. A code inside the configuration wins, which lets a file that still carries one be read.
// The second file can fail without failing the load: the result then just has no code.
std::expected<RawConfig, std::string> AgentConfiguration::load(const std::string& filePath,
                                                               RawConfig::Problems* problems) {
  auto bytes = platform::readWholeFile(platform::SystemRoot::resolve(filePath));
  if (!bytes) return std::unexpected("Cannot read " + filePath + ": " + bytes.error().message());
  auto raw = RawConfig::parse(*bytes, problems);
  if (!raw || raw->installCode) return raw;
  const auto codeFile = installCodeFileOf(filePath);
  // The reader is asked to stop at 4096 bytes, not to follow links and to check the owner, because
  // this value is a secret that the configuration itself does not hold.
  auto code =
      platform::readWholeFile(platform::SystemRoot::resolve(codeFile),
                              {.maxBytes = 4096, .followLinks = false, .trustedOwnerOnly = true});
  // Takes off trailing white space, so a file ending in a newline gives the bare code. The cast is
  // needed because isspace is undefined for negative char values, and the test for empty keeps
  // back() valid.
  while (code && !code->empty() && std::isspace(static_cast<unsigned char>(code->back())))
    code->pop_back();
  // A file holding nothing but white space counts as having no code. A missing file is the normal
  // state of a machine without one and is not logged; any other failure is.
  if (code && !code->empty()) {
    raw->installCode = std::move(*code);
  } else if (!code && code.error() != std::errc::no_such_file_or_directory) {
    agentConfigurationLogger().error("The install code in {} cannot be read: {}", codeFile,
                                     code.error().message());
  }
  return raw;
}

// Puts ".lastgood" before the extension: "agentconfiguration.json" becomes
// "agentconfiguration.lastgood.json" in the same folder.
std::string AgentConfiguration::goodCopyFileOf(const std::string& filePath) {
  const std::filesystem::path path(filePath);
  return (path.parent_path() / (path.stem().string() + ".lastgood" + path.extension().string()))
      .string();
}

// Returns the copy's text, not the parsed values, so that a restore can write back exactly what
// was saved. The parse only proves that the text is a configuration; members of the wrong type do
// not fail it, and membersFromCopy() deals with those.
std::expected<std::string, std::string> AgentConfiguration::readGoodCopy(
    const std::string& filePath) {
  const auto copy = goodCopyFileOf(filePath);
  auto text = platform::readWholeFile(platform::SystemRoot::resolve(copy),
                                      {.followLinks = false, .trustedOwnerOnly = true});
  if (!text) return std::unexpected("Cannot read " + copy + ": " + text.error().message());
  if (auto parsed = RawConfig::parse(*text); !parsed)
    return std::unexpected(copy + " is no configuration: " + parsed.error());
  return std::move(*text);
}

// Finds out first what is wrong with the file, then whether the copy can help, and only then
// touches the disk. It returns true when the file was rewritten, and false when the file was
// sound, the migration will make it, or the repair was not possible. It works on files alone and
// changes no AgentConfiguration object.
bool AgentConfiguration::restoreFromGoodCopy(const std::string& filePath,
                                             const std::vector<std::string>& migrationInputs) {
  const auto file = platform::SystemRoot::resolve(filePath);
  const auto copyFile = goodCopyFileOf(filePath);
  // symlink_status looks at the name itself, so a link whose target is gone still counts as
  // present and is not mistaken for a first installation.
  const auto exists = [](const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
  };
  enum class Fault { missing, rejected, noServer, wrongTypes };
  Fault fault = Fault::missing;
  std::string faultText = "is missing";
  RawConfig::Problems problems;
  // The order of the tests matters: a missing file has nothing to load, a rejected one has no
  // values to check for a server, and wrong types are looked for only in a file that names a
  // server or a platform. A file that passes all of them is left alone.
  if (!exists(file)) {
    // The migration makes the file from these: it starts from defaults only without them.
    for (const auto& input : migrationInputs)
      if (exists(platform::SystemRoot::resolve(input))) return false;
  } else if (auto loaded = load(filePath, &problems); !loaded) {
    fault = Fault::rejected;
    faultText = "could not be read (" + loaded.error() + ")";
  } else if (!namesServer(*loaded)) {
    // Defaults written over a lost file by a start that could not put it back: the copy,
    // which defaults never overwrite, still holds what the agent was.
    fault = Fault::noServer;
    faultText = "names no server and no platform";
  } else if (!problems.wrongTypes().empty()) {
    // Read as their defaults, such members would be saved so: the copy holds what they were.
    fault = Fault::wrongTypes;
  } else {
    return false;
  }

  auto copy = readGoodCopy(filePath);
  // A copy without a server and platform could only replace one set of defaults with another, so
  // it is treated as unusable. value_or covers the type only, since readGoodCopy() has already
  // parsed this text.
  if (copy && !namesServer(RawConfig::parse(*copy).value_or(RawConfig{})))
    copy = std::unexpected(copyFile + " names no server and no platform");
  if (fault == Fault::wrongTypes) {
    // Those members alone are taken, each where the copy has it of the right type.
    auto notGiven = wrongTypesOf(problems);
    // Kept for the log: either the copy could not be used at all, or it could, and its own members
    // are at fault.
    std::string why = copy ? "its own do not read either" : copy.error();
    if (copy) {
      if (auto members = membersFromCopy(filePath, notGiven, *copy); !members) {
        why = members.error();
        copy = std::unexpected(why);
      } else {
        // From here on notGiven holds just what the copy could not supply. Suppose two members are
        // wrong and the copy has one of them: that one goes into the text to be written, the other
        // is logged below, and the restore still goes ahead.
        notGiven = std::move(members->notGiven);
        faultText = "has members of the wrong type (" + members->taken.wrongTypes() + ")";
        // If the copy gave nothing, the text would be no better than the file, so the copy is
        // marked unusable and the function ends without writing. Otherwise the merged text takes
        // the place of the whole copy in the steps that follow.
        if (members->taken.badMembers.empty())
          copy = std::unexpected(why);
        else
          copy = std::move(members->text);
      }
    }
    if (!notGiven.badMembers.empty()) logMembersNoCopyGives(filePath, notGiven, why);
  }
  // Not every failure is worth an error. A missing file with no copy is a first installation, a
  // file without a server may belong to a machine not yet registered, and wrong types were
  // reported above; only a rejected file, or a lost one whose copy is there but unusable, is
  // logged.
  if (!copy) {
    if (fault == Fault::rejected ||
        (fault == Fault::missing && exists(platform::SystemRoot::resolve(copyFile))))
      agentConfigurationLogger().error(
          "The agent configuration {} {} and its last good copy cannot be used ({}): the agent "
          "runs on its defaults, without a server, and must be registered again.",
          filePath, faultText, copy.error());
    return false;
  }
  // A rejected file keeps a name of its own first: a kill before the copy is in place leaves
  // it where it was, to be put back at the next start.
  std::optional<std::filesystem::path> kept;
  // A file of defaults is not kept, since it holds nothing that could be missed, and a missing one
  // has nothing to keep.
  if (fault == Fault::rejected || fault == Fault::wrongTypes) {
    std::error_code error;
    // A regular file gets a second name and stays in place until the atomic write replaces it.
    // Something else, such as a folder, cannot be replaced that way and has to be moved.
    auto aside = std::filesystem::is_regular_file(std::filesystem::symlink_status(file, error))
                     ? platform::linkAside(file, "unreadable")
                     : platform::moveAside(file, "unreadable");
    // A failure here does not stop the restore; the closing message then just names no kept file.
    if (aside) kept = *aside;
  }
  // Mode 0644, as in save(): the configuration is meant to be read by every user, and the copy's
  // text holds no install code.
  auto restored =
      platform::writeFileAtomically(file, *copy, platform::AtomicWriteOptions::rootOwned(0644));
  if (!restored) {
    agentConfigurationLogger().error(
        "The agent configuration {} {}, nor could it be put back from its last good copy {}: {}",
        filePath, faultText, copyFile, restored.error().message());
    return false;
  }
  // Dated as the copy, the last save: an installer's file newer than that is still applied.
  struct stat copyStatus {};
  if (::lstat(platform::SystemRoot::resolve(copyFile).c_str(), &copyStatus) == 0) {
    // The first entry leaves the access time as it is, the second sets the modification time to
    // the copy's.
    const struct timespec times[2] = {{0, UTIME_OMIT}, copyStatus.st_mtim};
    ::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  agentConfigurationLogger().error(
      "The agent configuration {} {}; {} from its last good copy {}{}.", filePath, faultText,
      fault == Fault::wrongTypes ? "they were taken" : "it was put back", copyFile,
      kept ? ", and the file that could not be read is kept as " + kept->filename().string()
           : std::string());
  return true;
}

// Always gives something to build an object from. A file that loads comes back with its problems;
// one that does not gives defaults, and the flag tells whether anything is at the path. The flag
// is false for a missing file, so save() has nothing to keep aside, and true for a file that was
// there but was rejected.
AgentConfiguration::LoadedFile AgentConfiguration::loadOrDefaults(const std::string& filePath) {
  RawConfig::Problems problems;
  auto raw = load(filePath, &problems);
  RawConfig::logProblems(filePath, problems);
  if (raw) return {*raw, false, std::move(problems)};
  agentConfigurationLogger().error("Unable to load agent configuration: {}", raw.error());
  agentConfigurationLogger().info("Using default agent configuration.");
  std::error_code error;
  const auto status =
      std::filesystem::symlink_status(platform::SystemRoot::resolve(filePath), error);
  return {RawConfig{}, std::filesystem::exists(status)};
}

// The three constructors form a chain: this one reads the file, the next remembers what was wrong
// with it, and the last fills the fields from the values. The file has to be read before the
// delegation, because the RawConfig constructor knows nothing of paths.
AgentConfiguration::AgentConfiguration(const std::string& filePath,
                                       std::optional<std::string> agentDirectory,
                                       std::optional<std::string> certificatesDirectory,
                                       std::shared_ptr<const Certificate> agentCertificate,
                                       std::shared_ptr<const PrivateKey> agentPrivateKey)
    : AgentConfiguration(loadOrDefaults(filePath), filePath, std::move(agentDirectory),
                         std::move(certificatesDirectory), std::move(agentCertificate),
                         std::move(agentPrivateKey)) {}

AgentConfiguration::AgentConfiguration(LoadedFile loaded, const std::string& filePath,
                                       std::optional<std::string> agentDirectory,
                                       std::optional<std::string> certificatesDirectory,
                                       std::shared_ptr<const Certificate> agentCertificate,
                                       std::shared_ptr<const PrivateKey> agentPrivateKey)
    : AgentConfiguration(loaded.raw, std::move(agentDirectory), std::move(certificatesDirectory),
                         std::move(agentCertificate), std::move(agentPrivateKey)) {
  // Remembered so that the first save to this path keeps the old file under another name before
  // writing over it.
  if (loaded.unreadable) unreadableFile_ = filePath;
  // A list of policies that could not be read is held in memory as empty, but its original JSON is
  // kept here. save() writes that JSON back until the daemon sets a list of its own, so an empty
  // list is not saved by accident.
  for (const auto& bad : loaded.problems.badMembers)
    if (bad.wrongType && bad.member == kEnabledPolicies)
      enabledPoliciesAsRead_ = ordered(bad.value);
}

AgentConfiguration::AgentConfiguration(const RawConfig& raw,
                                       std::optional<std::string> agentDirectory,
                                       std::optional<std::string> certificatesDirectory,
                                       std::shared_ptr<const Certificate> agentCertificate,
                                       std::shared_ptr<const PrivateKey> agentPrivateKey) {
  // Each directory has a default of its own: without certificatesDirectory, the Certificates
  // folder of the default agent directory is used, whatever agentDirectory is. agentDirectory_
  // decides where the client item database goes.
  const std::string defaultDirectory(Constants::Directory::defaultAgentDirectoryPath);
  agentDirectory_ = agentDirectory.value_or(defaultDirectory);
  certificatesDirectory_ =
      certificatesDirectory.value_or(certificatesDirectoryOf(defaultDirectory));
  auto loaded = loadSigningItemsFromDisk(certificatesDirectory_);
  // A certificate or key passed in wins over the one on disk, each on its own. Both stay null when
  // neither source has one, which loadSigningItemsIfMissing() can put right later.
  agentCertificate_ = agentCertificate ? agentCertificate : loaded.certificate;
  agentPrivateKey_ = agentPrivateKey ? agentPrivateKey : loaded.privateKey;

  baseUrl_ = raw.baseUrl;
  baseUrlOverride_ = raw.baseUrlOverride;
  installCode_ = raw.installCode;
  agentId_ = AgentIdentifier(raw.agentId);
  platformId_ = raw.platformId;
  currentServerCertificateThumbprint_ = raw.currentServerCertificateThumbprint;
  clientItemsLastUpdated_ = raw.clientItemsLastUpdated;
  clientItemsDatabasePath_ = raw.clientItemsDatabasePath;

  // Absent members get their defaults here, so the fields need no optional and a later save writes
  // the defaults out as plain values. Without a setting, the delay is 30 seconds and the server
  // certificate is checked.
  loginProcessingDelaySeconds_ = raw.loginProcessingDelaySeconds.value_or(30);
  validateServerCertificate_ = raw.validateServerCertificate.value_or(1);
  if (validateServerCertificate_ == 0)
    agentConfigurationLogger().notice(
        "Server certificate validation is turned off by the agent configuration; the "
        "management server's identity is not checked.");
  pollingMilliseconds_ = raw.dkwImmediateTaskExecutionPollingIntervalMilliseconds.value_or(
      kDefaultPollingMilliseconds);
  jitApprovalSeconds_ =
      raw.jitAdminPrivilegesOneTimeApprovalDurationSeconds.value_or(kDefaultJitApprovalSeconds);
  initialRegistrationTimeMilliseconds_ = raw.initialRegistrationTimeMilliseconds.value_or(60000);
  // No interval at all would register without pause.
  registerTimeMilliseconds_ = raw.registerTimeMilliseconds.value_or(0) > 0
                                  ? *raw.registerTimeMilliseconds
                                  : kDefaultRegisterTimeMilliseconds;
  enabledPolicies_ = raw.enabledPolicies.value_or(std::vector<Uuid>{});
  showMenuBarIcon_ = raw.showMenuBarIcon.value_or(false);

  const auto endpointSource = raw.baseUrl ? raw.baseUrl : raw.baseUrlOverride;
  agentEndpoint_ = endpointFrom(endpointSource, AgentAPI::agentv1);
  agentLSSEndpoint_ = endpointFrom(endpointSource, AgentAPI::lssv1);

  // An unknown ID is logged and skipped, so one bad entry does not lose the others. With IDs A, an
  // unknown one and B, the list holds A and B; only when none is left do the defaults come in, so
  // the list is not empty after construction.
  for (const auto& id : raw.allowedClientItemSignatureAlgorithmIds.value_or(std::vector<Uuid>{})) {
    if (auto algorithm = makeSignatureAlgorithm(id))
      allowedSignatureAlgorithms_.push_back(*algorithm);
    else
      agentConfigurationLogger().error(
          "Unrecognized signature algorithm ID ({}) found in agent configuration file; it will be "
          "ignored.",
          id.uuidString());
  }
  if (allowedSignatureAlgorithms_.empty()) {
    agentConfigurationLogger().info(
        "No valid signature algorithm IDs were found; using default values.");
    allowedSignatureAlgorithms_ = defaultSignatureAlgorithms();
  }
  if (raw.eventSignatureAlgorithmId)
    eventSignatureAlgorithm_ = signatureAlgorithmFrom(*raw.eventSignatureAlgorithmId);
  // From here on the pointer is not null. eventSignatureAlgorithmId(), rawConfigRepresentation()
  // and printDescription() use it without a test, and updateEventSignatureAlgorithm() ignores a
  // null for that reason.
  if (!eventSignatureAlgorithm_) {
    agentConfigurationLogger().info(
        "No valid signature algorithm ID was found; using default value.");
    eventSignatureAlgorithm_ = std::make_shared<RsaSha256XmlSignatureAlgorithm>();
  }
  // Same rule as for the signature algorithms: hashAlgorithmFrom() logs an unknown ID, and the
  // default list is used only when nothing is left.
  for (const auto& id : raw.inventoryHashAlgorithmIds.value_or(std::vector<Uuid>{}))
    if (auto algorithm = hashAlgorithmFrom(id)) inventoryHashAlgorithms_.push_back(*algorithm);
  if (inventoryHashAlgorithms_.empty()) {
    agentConfigurationLogger().info(
        "No valid hash algorithm IDs were found; using default values.");
    inventoryHashAlgorithms_ = defaultHashAlgorithms();
  }
}

// Reads the certificate and the key from two PEM files in the directory. One can be loaded without
// the other: the result then holds just that one and succeeded stays false. The constructor
// accepts such a half result, while loadSigningItemsIfMissing() does not. A caller that expects
// the files to be absent for a while passes false to keep the log quiet.
AgentConfiguration::SigningItems AgentConfiguration::loadSigningItemsFromDisk(
    const std::optional<std::string>& directory, bool logFailures) {
  if (!directory) {
    if (logFailures) agentConfigurationLogger().error("Certificates directory is empty.");
    return {};
  }
  SigningItems items;
  const std::string certificatePath = *directory + "/SelfSigned.cer";
  if (auto certificate = SecurityUtilities::certificateFromPemFile(
          platform::SystemRoot::resolve(certificatePath).string()))
    items.certificate = std::make_shared<const Certificate>(std::move(*certificate));
  else if (logFailures)
    agentConfigurationLogger().error("Unable to load certificate from {}: {}", certificatePath,
                                     certificate.error().description());
  const std::string keyPath = *directory + "/SelfSigned.pem";
  auto key = SecurityUtilities::privateKeyFromPemFile(platform::SystemRoot::resolve(keyPath));
  if (!key) {
    if (logFailures)
      agentConfigurationLogger().error("Unable to load private key from {}: {}", keyPath,
                                       key.error().description());
    return items;
  }
  items.privateKey = std::make_shared<const PrivateKey>(std::move(*key));
  // Reached only with a key, so testing the certificate is enough to say that both are there.
  items.succeeded = items.certificate != nullptr;
  return items;
}

std::shared_ptr<const Certificate> AgentConfiguration::agentCertificate() const {
  Lock lock(mutex_);
  return agentCertificate_;
}

std::shared_ptr<const PrivateKey> AgentConfiguration::agentPrivateKey() const {
  Lock lock(mutex_);
  return agentPrivateKey_;
}

// Fills in the signing items when they were not on disk at construction. It is const because the
// items act as a cache, and it can be called again and again: with both in place it returns at
// once, and a failed attempt changes nothing and logs nothing.
void AgentConfiguration::loadSigningItemsIfMissing() const {
  Lock lock(mutex_);
  if (agentCertificate_ && agentPrivateKey_) return;
  // Both from the same pair of files: a certificate read before its key was made again must
  // not be paired with the new key.
  auto loaded = loadSigningItemsFromDisk(certificatesDirectory_, false);
  if (!loaded.succeeded) return;
  agentCertificate_ = std::move(loaded.certificate);
  agentPrivateKey_ = std::move(loaded.privateKey);
  agentConfigurationLogger().info("Loaded the agent certificate and key from {}.",
                                  *certificatesDirectory_);
}

// Gives nothing for an absent or unparsable URL, so a bad address shows up as a missing endpoint,
// not as an error. The path constants start with a slash, which substr(1) drops before the
// component is added.
std::optional<Url> AgentConfiguration::endpointFrom(const std::optional<std::string>& url,
                                                    std::string_view path) {
  if (!url) return std::nullopt;
  auto parsed = Url::parse(*url);
  if (!parsed) return std::nullopt;
  return parsed->appendingPathComponent(std::string(path.substr(1)));
}

// Turns an ID into an algorithm object or logs it and returns null. The callers skip a null or put
// a default in its place.
XmlSignatureAlgorithmPtr AgentConfiguration::signatureAlgorithmFrom(const Uuid& id) {
  auto algorithm = makeSignatureAlgorithm(id);
  if (algorithm) return *algorithm;
  agentConfigurationLogger().error(
      "Unrecognized signature algorithm ID ({}) found in agent configuration file; it will be "
      "ignored.",
      id.uuidString());
  return nullptr;
}

std::optional<HashAlgorithm> AgentConfiguration::hashAlgorithmFrom(const Uuid& id) {
  auto algorithm = HashAlgorithm::fromId(id);
  if (algorithm) return *algorithm;
  agentConfigurationLogger().error("{} found in agent configuration file; it will be ignored.",
                                   algorithm.error().description());
  return std::nullopt;
}

// Each entry starts with a dot, so the suffix test accepts hosts below the domain, but not the
// bare domain or a different name that ends in the same letters.
const std::vector<std::string>& AgentConfiguration::trustedDomains() {
  static const std::vector<std::string> domains{".us.velmoracloud.net", ".eu.velmoracloud.net",
                                                ".uk.velmoracloud.net", ".au.velmoracloud.net",
                                                ".ca.velmoracloud.net"};
  return domains;
}

// Changes milliseconds into seconds and falls back to 5 minutes outside the range of 30 seconds to
// 24 hours, both ends included: 30000 gives 30 and 86400000 gives 86400, but 29999 gives 300.
double AgentConfiguration::pollingIntervalFor(double milliseconds) {
  if (milliseconds > 86400000 || milliseconds < 30000) return 300;
  return milliseconds / 1000;
}

// The constructor stores the milliseconds only; this puts the matching seconds into the
// observable. Later changes go through setPollingMillisecondsLocked(), which keeps the two in
// step.
void AgentConfiguration::completeSetup() {
  Lock lock(mutex_);
  taskPollingInterval_.setWrappedValue(pollingIntervalFor(pollingMilliseconds_));
}

// --- reading

std::optional<std::string> AgentConfiguration::baseUrl() const {
  Lock lock(mutex_);
  // This is the address in effect: the override wins while there is one. The getters of this
  // section return copies made under the lock, so a caller's value does not change when another
  // thread updates the configuration.
  return baseUrlOverride_ ? baseUrlOverride_ : baseUrl_;
}
std::optional<std::string> AgentConfiguration::baseUrlOverride() const {
  Lock lock(mutex_);
  return baseUrlOverride_;
}
std::optional<std::string> AgentConfiguration::installCode() const {
  Lock lock(mutex_);
  return installCode_;
}
std::optional<Uuid> AgentConfiguration::platformId() const {
  Lock lock(mutex_);
  return platformId_;
}
std::optional<std::string> AgentConfiguration::currentServerCertificateThumbprint() const {
  Lock lock(mutex_);
  return currentServerCertificateThumbprint_;
}
std::optional<AgentConfiguration::Date> AgentConfiguration::clientItemsLastUpdated() const {
  Lock lock(mutex_);
  return clientItemsLastUpdated_;
}
std::optional<std::string> AgentConfiguration::clientItemsDatabasePath() const {
  Lock lock(mutex_);
  return clientItemsDatabasePath_;
}
AgentIdentifier AgentConfiguration::agentId() const {
  Lock lock(mutex_);
  return agentId_;
}
bool AgentConfiguration::showMenuBarIcon() const {
  Lock lock(mutex_);
  return showMenuBarIcon_;
}
std::vector<Uuid> AgentConfiguration::enabledPolicies() const {
  Lock lock(mutex_);
  return enabledPolicies_;
}
double AgentConfiguration::dkwImmediateTaskExecutionPollingIntervalMilliseconds() const {
  Lock lock(mutex_);
  return pollingMilliseconds_;
}
double AgentConfiguration::jitAdminPrivilegesOneTimeApprovalDurationSeconds() const {
  Lock lock(mutex_);
  return jitApprovalSeconds_;
}
double AgentConfiguration::loginProcessingDelaySeconds() const {
  Lock lock(mutex_);
  return loginProcessingDelaySeconds_;
}
std::int64_t AgentConfiguration::validateServerCertificate() const {
  Lock lock(mutex_);
  return validateServerCertificate_;
}
double AgentConfiguration::initialRegistrationTimeMilliseconds() const {
  Lock lock(mutex_);
  return initialRegistrationTimeMilliseconds_;
}
double AgentConfiguration::registerTimeMilliseconds() const {
  Lock lock(mutex_);
  return registerTimeMilliseconds_;
}
std::vector<XmlSignatureAlgorithmPtr> AgentConfiguration::allowedClientItemSignatureAlgorithms()
    const {
  Lock lock(mutex_);
  return allowedSignatureAlgorithms_;
}
XmlSignatureAlgorithmPtr AgentConfiguration::eventSignatureAlgorithm() const {
  Lock lock(mutex_);
  return eventSignatureAlgorithm_;
}
std::vector<HashAlgorithm> AgentConfiguration::inventoryHashAlgorithms() const {
  Lock lock(mutex_);
  return inventoryHashAlgorithms_;
}
// Derived from the algorithm objects, not stored. IDs that were not recognised have no object, so
// they are missing here and drop out of the file at the next save.
std::vector<Uuid> AgentConfiguration::allowedClientItemSignatureAlgorithmIds() const {
  Lock lock(mutex_);
  std::vector<Uuid> ids;
  for (const auto& algorithm : allowedSignatureAlgorithms_) ids.push_back(algorithm->id());
  return ids;
}
std::vector<Uuid> AgentConfiguration::inventoryHashAlgorithmIds() const {
  Lock lock(mutex_);
  std::vector<Uuid> ids;
  for (const auto& algorithm : inventoryHashAlgorithms_) ids.push_back(algorithm.uuid());
  return ids;
}
Uuid AgentConfiguration::eventSignatureAlgorithmId() const {
  Lock lock(mutex_);
  return eventSignatureAlgorithm_->id();
}
// Not const, because asking can change the answer: for a host below one of the trusted domains, a
// setting of 0 is first raised to 1. The raised value stays in memory and is written by the next
// save.
bool AgentConfiguration::shouldValidateServerCertificate() {
  Lock lock(mutex_);
  checkUrlAgainstTrustedDomainsLocked();
  return validateServerCertificate_ != 0;
}
std::optional<Url> AgentConfiguration::agentEndpoint() const {
  Lock lock(mutex_);
  return agentEndpoint_;
}
std::optional<Url> AgentConfiguration::agentLSSEndpoint() const {
  Lock lock(mutex_);
  return agentLSSEndpoint_;
}
double AgentConfiguration::taskPollingInterval() const {
  Lock lock(mutex_);
  return taskPollingInterval_.wrappedValue();
}
PropertyObservation AgentConfiguration::observeTaskPollingInterval(
    ObservableProperty<double>::Handler handler) {
  Lock lock(mutex_);
  return taskPollingInterval_.observe(std::move(handler));
}

// Collects all the fields for save(). The install code is included here, and save() takes it out
// again before encoding. The two ID lists come from public getters that lock the mutex a second
// time, which is why it has to be recursive.
RawConfig AgentConfiguration::rawConfigRepresentation() const {
  Lock lock(mutex_);
  RawConfig raw;
  raw.baseUrl = baseUrl_;
  raw.baseUrlOverride = baseUrlOverride_;
  raw.installCode = installCode_;
  raw.agentId = agentId_.uuidValue();
  raw.platformId = platformId_;
  raw.loginProcessingDelaySeconds = loginProcessingDelaySeconds_;
  raw.validateServerCertificate = validateServerCertificate_;
  raw.currentServerCertificateThumbprint = currentServerCertificateThumbprint_;
  raw.dkwImmediateTaskExecutionPollingIntervalMilliseconds = pollingMilliseconds_;
  raw.jitAdminPrivilegesOneTimeApprovalDurationSeconds = jitApprovalSeconds_;
  raw.allowedClientItemSignatureAlgorithmIds = allowedClientItemSignatureAlgorithmIds();
  raw.eventSignatureAlgorithmId = eventSignatureAlgorithm_->id();
  raw.inventoryHashAlgorithmIds = inventoryHashAlgorithmIds();
  raw.initialRegistrationTimeMilliseconds = initialRegistrationTimeMilliseconds_;
  raw.registerTimeMilliseconds = registerTimeMilliseconds_;
  raw.clientItemsLastUpdated = clientItemsLastUpdated_;
  raw.enabledPolicies = enabledPolicies_;
  raw.clientItemsDatabasePath = clientItemsDatabasePath_;
  raw.showMenuBarIcon = showMenuBarIcon_;
  return raw;
}

// --- derived values

void AgentConfiguration::checkUrlAgainstTrustedDomainsLocked() {
  // The check can only turn validation on, so there is nothing to do when it is on already.
  // Without a URL, or with one that has no host, the setting stays as configured.
  if (validateServerCertificate_ != 0) return;
  auto text = baseUrlOverride_ ? baseUrlOverride_ : baseUrl_;
  if (!text) return;
  // ends_with compares exact characters while host names ignore case, so the whole URL is put in
  // lower case first. Only this local copy changes. The cast to unsigned char is needed because
  // tolower is undefined for negative values.
  std::transform(text->begin(), text->end(), text->begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto url = Url::parse(*text);
  if (!url || url->host().empty()) return;
  const auto host = url->host();
  for (const auto& domain : trustedDomains())
    if (host.ends_with(domain)) validateServerCertificate_ = 1;
}

std::optional<std::string> AgentConfiguration::clientItemsDbName(
    const std::optional<Uuid>& platformId, const std::optional<std::string>& serverUrl) {
  if (!platformId || !serverUrl) return std::nullopt;
  auto url = Url::parse(*serverUrl);
  if (!url || url->host().empty()) return std::nullopt;
  // A URL whose path is "/" alone names no folder: it takes the empty component, like a URL
  // without a path, so the name stays one file name.
  return platformId->uuidString() + "." + asFileNameComponent(url->host()) + "." +
         asFileNameComponent(url->lastPathComponent()) + kDatabaseSuffix;
}

void AgentConfiguration::setDatabasePathLocked(const std::string& name) {
  clientItemsDatabasePath_ = agentDirectory_ + "/" + kDatabaseFolder + "/" + name;
}

// Brings everything that depends on the server address up to date, and must follow each change to
// baseUrl_ or baseUrlOverride_ that alters the address in effect. The endpoints are set first, so
// they are right even when no database name can be made, for instance before the platform ID is
// known; the old database path then stays.
void AgentConfiguration::updateServerUrlLocked() {
  const auto url = baseUrlOverride_ ? baseUrlOverride_ : baseUrl_;
  if (!url) {
    agentConfigurationLogger().error(
        "Cannot derive client item database name from current agent configuration: neither "
        "baseUrl nor baseUrlOverride is set");
    return;
  }
  agentEndpoint_ = endpointFrom(url, AgentAPI::agentv1);
  agentLSSEndpoint_ = endpointFrom(url, AgentAPI::lssv1);
  if (auto name = clientItemsDbName(platformId_, url)) {
    setDatabasePathLocked(*name);
    return;
  }
  agentConfigurationLogger().error(
      "Cannot derive client item database name from current agent configuration ({})",
      baseUrlOverride_ ? "baseUrlOverride = " + *baseUrlOverride_
                       : "baseUrl = " + baseUrl_.value_or("<empty>"));
}

void AgentConfiguration::setPlatformIdLocked(std::optional<Uuid> value) {
  // An unchanged ID must not touch the database path, which may have come from the file or from
  // the migration and need not match the derived name.
  if (value == platformId_) return;
  platformId_ = value;
  if (auto name = clientItemsDbName(platformId_, baseUrlOverride_ ? baseUrlOverride_ : baseUrl_))
    setDatabasePathLocked(*name);
}

void AgentConfiguration::setPollingMillisecondsLocked(double value) {
  if (value == pollingMilliseconds_) return;
  pollingMilliseconds_ = value;
  // Observers get seconds already brought into range: a new value of 60000 gives 60, and one of
  // 1000 gives 300, while pollingMilliseconds_ keeps the number as it was set.
  taskPollingInterval_.setWrappedValue(pollingIntervalFor(value));
}

void AgentConfiguration::setEnabledPoliciesLocked(std::vector<Uuid> value) {
  // The daemon's own list, even when it is the empty one it held.
  enabledPoliciesAsRead_.reset();
  // Compared as sets, so order and duplicates do not count as a change: going from A, B to B, A
  // stores the new order but leaves the update time alone. The old set has to be taken before the
  // move below.
  const std::set<Uuid> before(enabledPolicies_.begin(), enabledPolicies_.end());
  const std::set<Uuid> after(value.begin(), value.end());
  enabledPolicies_ = std::move(value);
  if (before != after) clientItemsLastUpdated_ = std::chrono::system_clock::now();
}

// --- updating

void AgentConfiguration::updateBaseUrlOverride(std::optional<std::string> value) {
  // The update methods of this section change memory only; the values reach the disk when the
  // caller saves.
  Lock lock(mutex_);
  // Returns early for the same value, so the endpoints and the database path are derived again
  // only when the override really changes. An empty value removes the override and brings baseUrl_
  // back into effect.
  if (value == baseUrlOverride_) return;
  baseUrlOverride_ = std::move(value);
  updateServerUrlLocked();
}

void AgentConfiguration::updateInstallCode(std::optional<std::string> value) {
  Lock lock(mutex_);
  installCode_ = std::move(value);
}

void AgentConfiguration::updatePlatformId(std::optional<Uuid> value) {
  Lock lock(mutex_);
  setPlatformIdLocked(value);
}

void AgentConfiguration::updateCurrentServerCertificateThumbprint(
    std::optional<std::string> value) {
  Lock lock(mutex_);
  currentServerCertificateThumbprint_ = std::move(value);
}

void AgentConfiguration::updateDkwImmediateTaskExecutionPollingIntervalMilliseconds(double value) {
  Lock lock(mutex_);
  setPollingMillisecondsLocked(value);
}

void AgentConfiguration::updateJitAdminPrivilegesOneTimeApprovalDurationSeconds(double value) {
  Lock lock(mutex_);
  // Zero and negative durations are replaced by the default of 14400 seconds, so an approval does
  // not end the moment it is given.
  jitApprovalSeconds_ = value > 0 ? value : kDefaultJitApprovalSeconds;
}

void AgentConfiguration::updateAllowedClientItemSignatureAlgorithms(
    std::vector<XmlSignatureAlgorithmPtr> value) {
  Lock lock(mutex_);
  allowedSignatureAlgorithms_ = std::move(value);
}

void AgentConfiguration::updateEventSignatureAlgorithm(XmlSignatureAlgorithmPtr value) {
  Lock lock(mutex_);
  // A null is ignored and the present algorithm stays, which keeps the pointer usable for the
  // methods that do not test it.
  if (value) eventSignatureAlgorithm_ = std::move(value);
}

void AgentConfiguration::updateInventoryHashAlgorithms(std::vector<HashAlgorithm> value) {
  Lock lock(mutex_);
  inventoryHashAlgorithms_ = std::move(value);
}

void AgentConfiguration::updateShowMenuBarIcon(bool value) {
  Lock lock(mutex_);
  showMenuBarIcon_ = value;
}

void AgentConfiguration::updateEnabledPolicies(std::vector<Uuid> value) {
  Lock lock(mutex_);
  setEnabledPoliciesLocked(std::move(value));
}

// The dates only decide whether the stored time moves; what is stored is the present time. With
// 10:00 stored, dates of 9:00 and 10:05 handed over at 10:07 store 10:07, while 9:00 alone changes
// nothing. An empty list is ignored, and it has to be tested first because max_element would
// return end().
void AgentConfiguration::setLastUpdateTime(const std::vector<Date>& dates) {
  Lock lock(mutex_);
  if (dates.empty()) return;
  const auto latest = *std::max_element(dates.begin(), dates.end());
  if (!clientItemsLastUpdated_ || latest > *clientItemsLastUpdated_)
    clientItemsLastUpdated_ = std::chrono::system_clock::now();
}

// --- saving

std::expected<void, std::error_code> AgentConfiguration::keepUnreadableFile(
    const std::string& filePath) const {
  Lock lock(mutex_);
  // Only a save to the very path that failed to load needs this. Saving anywhere else overwrites
  // nothing of value.
  if (unreadableFile_ != filePath) return {};
  const auto file = platform::SystemRoot::resolve(filePath);
  // A second name, so that the path never stands empty: a kill before the save is in place
  // leaves the file where it was, never a missing configuration that a start takes for a first
  // installation.
  auto kept = platform::linkAside(file, "unreadable");
  // A file that has gone in the meantime leaves nothing to keep, so that case goes on. Any other
  // failure is returned and makes save() stop before it overwrites the only copy.
  if (!kept && kept.error() != std::errc::no_such_file_or_directory) {
    agentConfigurationLogger().error(
        "The unreadable agent configuration {} could not be kept aside: {}", filePath,
        kept.error().message());
    return std::unexpected(kept.error());
  }
  if (kept)
    agentConfigurationLogger().notice(
        "The agent configuration {} could not be read; it is kept as {} and a new one is "
        "saved in its place.",
        filePath, kept->filename().string());
  // Cleared only after success: a failed attempt is made again by the next save, and a successful
  // one is not repeated for a file the agent has written itself.
  unreadableFile_.reset();
  return {};
}

// Writes up to three files in a fixed order: the install code, the configuration, then the last
// good copy. A failure in the first two is returned and ends the save. Trouble with the copy is
// only logged, because the configuration itself is already in place by then.
std::expected<void, std::error_code> AgentConfiguration::save(const std::string& filePath) const {
  // One save at a time, so that the file and its copy end with the newest values.
  Lock lock(mutex_);
  // A file read as defaults is kept before the defaults go over the values it holds.
  if (auto kept = keepUnreadableFile(filePath); !kept) return kept;
  auto raw = rawConfigRepresentation();
  // The install code enrols a machine with the server: it goes to a file only root may read,
  // first, so that a save cut short never loses it; the configuration every user may read
  // never holds it.
  const auto code = std::exchange(raw.installCode, std::nullopt);
  const auto codeFile = platform::SystemRoot::resolve(installCodeFileOf(filePath));
  platform::AtomicWriteOptions options{.mode = 0644};
  // Only root may give a file to root. Another user, such as one running the tests, would fail the
  // write by asking for it, so the owner is then left alone.
  if (::geteuid() == 0) {
    options.owner = 0;
    options.group = 0;
  }
  if (code) {
    auto privateOptions = options;
    privateOptions.mode = 0600;
    if (auto saved = platform::writeFileAtomically(codeFile, *code, privateOptions); !saved)
      return saved;
  }
  auto object = raw.encode();
  // As long as the list could not be read and the daemon has none of its own, the file gets back
  // the JSON it had instead of the empty list in memory.
  if (enabledPoliciesAsRead_) object[kEnabledPolicies] = *enabledPoliciesAsRead_;
  const auto text = JsonMembers::writeSettingsJson(object);
  if (auto saved =
          platform::writeFileAtomically(platform::SystemRoot::resolve(filePath), text, options);
      !saved)
    return saved;
  std::error_code error;
  // With no code in memory, an old code file would come back at the next load, so it is removed,
  // after the configuration is in place. remove() returns false both for a missing file and for a
  // failure; only the second sets the error.
  if (!code && !std::filesystem::remove(codeFile, error) && error) return std::unexpected(error);
  // Defaults (from a lost file, or a migration with nothing to read) never stand in for the
  // last configuration that named a server.
  if (!namesServer(raw)) return {};
  const auto copyFile = goodCopyFileOf(filePath);
  const auto copy = platform::SystemRoot::resolve(copyFile);
  // Anything but a file at the copy's name (a folder) would refuse every write of it.
  struct stat copyStatus {};
  if (::lstat(copy.c_str(), &copyStatus) == 0 && !S_ISREG(copyStatus.st_mode)) {
    auto moved = platform::moveAside(copy, "unreadable");
    if (!moved) {
      agentConfigurationLogger().error(
          "The last good copy {} of the agent configuration is no file, and could not be moved "
          "aside to be written again: {}",
          copyFile, moved.error().message());
      // The configuration was saved, so this still counts as success; just the copy is left for a
      // later save.
      return {};
    }
    agentConfigurationLogger().error(
        "The last good copy {} of the agent configuration was no file; it was moved to {} and "
        "is written again.",
        copyFile, moved->filename().string());
  }
  // The copy gets mode 0600, unlike the configuration: it is meant for the restore alone, which
  // reads it with a check of its owner.
  auto copyOptions = options;
  copyOptions.mode = 0600;
  if (auto copied = platform::writeFileAtomically(copy, text, copyOptions); !copied)
    agentConfigurationLogger().error(
        "The last good copy {} of the agent configuration could not be written: {}", copyFile,
        copied.error().message());
  return {};
}

// Checks the file on disk against what the daemon holds and, if the file does not read well,
// writes it again from memory. It returns false when the file can stay as it is, and true when it
// was rejected, even if keeping or rewriting it failed. A missing file counts as rejected and is
// written anew.
bool AgentConfiguration::rewriteIfRejected(const std::string& filePath) {
  Lock lock(mutex_);
  RawConfig::Problems problems;
  auto loaded = load(filePath, &problems);
  if (loaded && enabledPoliciesAsRead_ && loaded->enabledPolicies) {
    // Root put right the list the daemon could not read: the next save writes that one.
    enabledPolicies_ = *loaded->enabledPolicies;
    // The kept JSON must go, or the next save would put the unreadable list over the repaired one.
    enabledPoliciesAsRead_.reset();
    agentConfigurationLogger().notice(
        "The agent configuration {} now has a list of enabled policies that reads; the core "
        "daemon takes it as its own.",
        filePath);
  }
  if (loaded) {
    // Read as their defaults, they would steer the other programs wrong; the list of enabled
    // policies the daemon could not read either, and keeps as it was, stays.
    std::erase_if(problems.badMembers, [this](const auto& bad) {
      // The unreadable list is excused only while it is the one the daemon keeps. Both sides have
      // been through ordered(), so the order of members makes no difference; a different
      // unreadable list still gets the file rejected.
      return bad.member == kEnabledPolicies && enabledPoliciesAsRead_ == ordered(bad.value);
    });
    const auto wrong = problems.wrongTypes();
    if (wrong.empty()) return false;
    // Turns the wrong types into an error like that of a failed load, so the steps below can
    // report both with loaded.error().
    loaded = std::unexpected(wrong);
  }
  const auto file = platform::SystemRoot::resolve(filePath);
  std::error_code error;
  std::string kept;
  if (const auto status = std::filesystem::symlink_status(file, error);
      std::filesystem::exists(status)) {
    // A folder cannot take a second name, and the save cannot replace it: it is moved aside.
    auto linked = std::filesystem::is_regular_file(status)
                      ? platform::linkAside(file, "unreadable")
                      : platform::moveAside(file, "unreadable");
    // Without a kept version the file is not overwritten, since that would lose the only record of
    // what was in it.
    if (!linked) {
      agentConfigurationLogger().error(
          "The agent configuration {} was rejected ({}) and could not be kept aside ({}); it is "
          "left as it is.",
          filePath, loaded.error(), linked.error().message());
      return true;
    }
    kept = ", and the rejected file is kept as " + linked->filename().string();
  }
  // Kept already: the save need not keep it again.
  if (unreadableFile_ == filePath) unreadableFile_.reset();
  if (auto saved = save(filePath); !saved)
    agentConfigurationLogger().error(
        "The agent configuration {} was rejected ({}); writing it again from the values the core "
        "daemon holds failed: {}",
        filePath, loaded.error(), saved.error().message());
  else
    agentConfigurationLogger().error(
        "The agent configuration {} was rejected ({}); it was written again from the values the "
        "core daemon holds{}.",
        filePath, loaded.error(), kept);
  return true;
}

// Saves to the installed configuration, whatever path this object was built from, and turns the
// error into a logged message and false for the callers that report only success.
bool AgentConfiguration::saveToFixedPathLocked() const {
  auto saved = save(std::string(Constants::File::agentConfiguration));
  if (saved) return true;
  agentConfigurationLogger().error("Failed to save agent configuration: {}",
                                   saved.error().message());
  return false;
}

// An absent argument leaves its value alone. A new URL also removes any override, since the
// override would otherwise stay in effect and hide it. The result says whether the save succeeded;
// the values in memory are changed in either case.
bool AgentConfiguration::setUrl(std::optional<std::string> url,
                                std::optional<std::string> installCode) {
  Lock lock(mutex_);
  agentConfigurationLogger().info("Preparing to set url and install code...");
  if (url) {
    agentConfigurationLogger().info("New base url = '{}'.", *url);
    const bool changed = url != baseUrl_;
    baseUrl_ = std::move(url);
    if (changed) updateServerUrlLocked();
    const bool hadOverride = baseUrlOverride_.has_value();
    baseUrlOverride_.reset();
    // The call above still saw the old override as the address in effect. Once it is gone, the
    // endpoints and the database path have to be derived again, this time from baseUrl_, even when
    // baseUrl_ itself did not change.
    if (hadOverride) updateServerUrlLocked();
  }
  if (installCode) {
    installCode_ = std::move(installCode);
    agentConfigurationLogger().info("New install code = '{}'.", maskedInstallCode(installCode_));
  }
  agentConfigurationLogger().info(
      "Saving agent configuration with new base url '{}' and install code '{}'.",
      baseUrl_.value_or("none"), maskedInstallCode(installCode_));
  return saveToFixedPathLocked();
}

// Applies an installer's file to a configuration that already exists. It needs both a URL and an
// install code, and returns false without changing anything if one is absent. The values are saved
// in two steps, and the installer's file is removed only after both succeed, so a failed run can
// be repeated.
bool AgentConfiguration::setNewValuesOnInstall(const std::string& installerFilePath) {
  Lock lock(mutex_);
  auto installer = AgentConfig::load(installerFilePath);
  if (!installer) {
    agentConfigurationLogger().error("Failed to load the new file \"{}\": {}", installerFilePath,
                                     installer.error());
    return false;
  }
  if (!installer->dkwBaseUrl || !installer->installCode) return false;
  agentConfigurationLogger().info("The new URL is: {}, and the new install code is: {}",
                                  *installer->dkwBaseUrl,
                                  maskedInstallCode(installer->installCode));
  if (!setUrl(installer->dkwBaseUrl, installer->installCode)) return false;
  if (!setValues(installer->loginProcessingDelaySeconds, installer->validateServerCertificate))
    return false;
  removeInstallerFile(installerFilePath);
  return true;
}

bool AgentConfiguration::setValues(std::int64_t delaySeconds,
                                   std::optional<std::int64_t> validate) {
  Lock lock(mutex_);
  // An installer file without the key keeps the present setting. So with a current delay of 30 and
  // validation 1, a file giving only a delay of 30 changes nothing, and the method succeeds
  // without a save.
  const auto newValidate = validate.value_or(validateServerCertificate_);
  if (static_cast<double>(delaySeconds) == loginProcessingDelaySeconds_ &&
      newValidate == validateServerCertificate_) {
    agentConfigurationLogger().info(
        "The values in the config file are the same as before, nothing to update.");
    return true;
  }
  agentConfigurationLogger().info(
      "Preparing to set loginProcessingDelayS and validateServerCertificate...");
  agentConfigurationLogger().info("New loginProcessingDelayS = {}", delaySeconds);
  agentConfigurationLogger().info("New validateServerCertificate = {}", newValidate);
  loginProcessingDelaySeconds_ = static_cast<double>(delaySeconds);
  validateServerCertificate_ = newValidate;
  agentConfigurationLogger().info(
      "Saving agent configuration with new values from agentconfig.json");
  return saveToFixedPathLocked();
}

// A failure is only a warning, because the values are already saved and the callers have nothing
// to undo. A file that is already gone is no error for remove().
void AgentConfiguration::removeInstallerFile(const std::string& installerFilePath) {
  std::error_code error;
  std::filesystem::remove(platform::SystemRoot::resolve(installerFilePath), error);
  if (error)
    agentConfigurationLogger().warning(
        "The installer's file \"{}\" could not be removed after its values were saved: {}",
        installerFilePath, error.message());
}

// Builds the configuration from the two older sources: the installer's file for the server
// settings and the legacy file for the agent ID and policies. Either can be absent; that is logged
// and the present values stay. The result tells whether at least one was read, and an error means
// that the save failed. The save takes place even if neither was read, which leaves a file of the
// values held.
std::expected<bool, std::error_code> AgentConfiguration::migrate(
    const std::string& installerFilePath, const std::string& legacyFilePath,
    const std::string& configurationFilePath) {
  Lock lock(mutex_);
  bool installerRead = false;
  if (auto installer = AgentConfig::load(installerFilePath); !installer) {
    agentConfigurationLogger().error("Failed to load legacy \"{}\": {}", installerFilePath,
                                     installer.error());
  } else {
    installerRead = true;
    const bool urlChanged = installer->dkwBaseUrl != baseUrl_;
    // Here the installer's values replace the present ones even when they are absent, unlike in
    // setUrl(): a file without a URL clears baseUrl_. Only the certificate check is kept when the
    // file does not mention it.
    baseUrl_ = installer->dkwBaseUrl;
    // The URL goes before the platform ID, and each derives the database name again when it
    // changes. On a first run the name may fail here for want of an ID and is made by
    // setPlatformIdLocked() below.
    if (urlChanged) updateServerUrlLocked();
    installCode_ = installer->installCode;
    loginProcessingDelaySeconds_ = static_cast<double>(installer->loginProcessingDelaySeconds);
    if (installer->validateServerCertificate)
      validateServerCertificate_ = *installer->validateServerCertificate;
    setPlatformIdLocked(installer->platformId);
    currentServerCertificateThumbprint_ = installer->currentServerCertificateThumbprint;
    setPollingMillisecondsLocked(
        static_cast<double>(installer->dkwImmediateTaskExecutionPollingIntervalMilliseconds));

    // Cleared first, so that the installer's list replaces the old one. The fallbacks are those of
    // the constructor, which keeps the lists filled and the event algorithm not null.
    allowedSignatureAlgorithms_.clear();
    for (const auto& id : installer->allowedClientItemSignatureAlgorithmIds)
      if (auto algorithm = signatureAlgorithmFrom(id))
        allowedSignatureAlgorithms_.push_back(algorithm);
    if (allowedSignatureAlgorithms_.empty()) {
      agentConfigurationLogger().info(
          "No valid signature algorithm IDs were found in legacy agent config; using default "
          "values.");
      allowedSignatureAlgorithms_ = defaultSignatureAlgorithms();
    }
    eventSignatureAlgorithm_ = signatureAlgorithmFrom(installer->eventSignatureAlgorithmId);
    if (!eventSignatureAlgorithm_) {
      agentConfigurationLogger().info(
          "No valid signature algorithm ID was found; using default value.");
      eventSignatureAlgorithm_ = std::make_shared<RsaSha256XmlSignatureAlgorithm>();
    }
    inventoryHashAlgorithms_.clear();
    for (const auto& id : installer->inventoryHashAlgorithmIds)
      if (auto algorithm = hashAlgorithmFrom(id)) inventoryHashAlgorithms_.push_back(*algorithm);
    if (inventoryHashAlgorithms_.empty()) {
      agentConfigurationLogger().info(
          "No valid hash algorithm IDs were found; using default values.");
      inventoryHashAlgorithms_ = defaultHashAlgorithms();
    }
  }

  bool removeLegacy = false;
  if (auto legacy = QelConfig::load(legacyFilePath); !legacy) {
    agentConfigurationLogger().error("Failed to load legacy \"{}\": {}", legacyFilePath,
                                     legacy.error());
  } else {
    agentId_ = AgentIdentifier(legacy->agentId);
    clientItemsLastUpdated_ = legacy->lastUpdated;
    setEnabledPoliciesLocked(legacy->enabledPolicies);
    // A database path under the legacy prefix is moved to the present agent directory by keeping
    // its file name only: one ending in "/items.db" becomes "<agent
    // directory>/ClientItems/items.db". Any other path, or none, is taken as it stands. This
    // changes the setting and moves no file.
    if (legacy->clientItemsDb && legacy->clientItemsDb->starts_with(kLegacyDatabasePrefix))
      setDatabasePathLocked(std::filesystem::path(*legacy->clientItemsDb).filename().string());
    else
      clientItemsDatabasePath_ = legacy->clientItemsDb;
    removeLegacy = true;
  }

  // The legacy file goes only once its values are safely in the new file, and so does the
  // installer's, whose install code nobody but root may read from then on.
  if (auto saved = save(configurationFilePath); !saved) return std::unexpected(saved.error());
  if (removeLegacy) {
    std::error_code error;
    std::filesystem::remove(platform::SystemRoot::resolve(legacyFilePath), error);
    if (error)
      agentConfigurationLogger().error("Failed to remove legacy \"{}\": {}", legacyFilePath,
                                       error.message());
  }
  if (installerRead) removeInstallerFile(installerFilePath);
  return installerRead || removeLegacy;
}

// --- presenting

std::optional<std::string> AgentConfiguration::makeBearerToken() const {
  // What the token needs is taken under the lock; the signature, the slow part, is made
  // outside it, so that readers of the configuration and other signers never wait for it.
  std::shared_ptr<const Certificate> certificate;
  std::shared_ptr<const PrivateKey> privateKey;
  std::string agentId;
  {
    Lock lock(mutex_);
    certificate = agentCertificate_;
    privateKey = agentPrivateKey_;
    agentId = agentId_.uuidString();
  }
  if (certificate && privateKey) {
    // Never destroyed: uploads may still ask for tokens while the process exits.
    static auto* const cache = new BearerTokenCache();
    auto token = cache->make(certificate, privateKey, agentId);
    if (token) return *token;
    agentConfigurationLogger().error("Unexpected error creating Bearer token: {}",
                                     token.error().description());
    return std::nullopt;
  }
  // Names what is absent, so the log tells a machine without signing items, "certificate, private
  // key", from one that lost only its key.
  std::vector<std::string> missing;
  if (!certificate) missing.emplace_back("certificate");
  if (!privateKey) missing.emplace_back("private key");
  agentConfigurationLogger().error("Unable to create Bearer token: missing {}",
                                   fmt::join(missing, ", "));
  return std::nullopt;
}

// Holds the lock for the whole print, so the lines show one consistent state. The ID getters
// called below lock again, which the recursive mutex allows. The override is shown only when there
// is one, while other absent values appear as "empty".
void AgentConfiguration::printDescription(std::ostream& out) const {
  Lock lock(mutex_);
  const auto orEmpty = [](const std::optional<std::string>& text) {
    return text ? *text : "empty";
  };
  out << "-- A G E N T  C O N F I G U R A T I O N --\n\n";
  out << " baseUrl: " << orEmpty(baseUrl_) << "\n";
  if (baseUrlOverride_) out << " baseUrlOverride: " << *baseUrlOverride_ << "\n";
  out << " installCode: " << orEmpty(installCode_) << "\n";
  // The delay and the intervals are stored as doubles, so the default delay appears as "30.0".
  out << " loginProcessingDelaySeconds: " << shortestDouble(loginProcessingDelaySeconds_) << "\n";
  out << " validateServerCertificate: " << (validateServerCertificate_ == 0 ? "false" : "true")
      << "\n";
  out << " platformId: " << (platformId_ ? platformId_->uuidString() : "empty") << "\n";
  out << " currentServerCertificateThumbprint: " << orEmpty(currentServerCertificateThumbprint_)
      << "\n";
  out << " dkwImmediateTaskExecutionPollingIntervalMs: " << shortestDouble(pollingMilliseconds_)
      << "\n";
  out << " jitAdminPrivilegesOneTimeApprovalDurationSeconds: "
      << shortestDouble(jitApprovalSeconds_) << "\n";
  out << " showMenuBarIcon: " << (showMenuBarIcon_ ? "true" : "false") << "\n";
  out << " eventSignatureAlgorithmId: " << eventSignatureAlgorithm_->id().uuidString() << "\n";
  if (!allowedSignatureAlgorithms_.empty()) {
    out << " allowedClientItemSignatureAlgorithmIds:";
    printGuidList(out, allowedClientItemSignatureAlgorithmIds());
  }
  if (!inventoryHashAlgorithms_.empty()) {
    out << " inventoryHashAlgorithmIds:";
    printGuidList(out, inventoryHashAlgorithmIds());
  }
  if (!clientItemsLastUpdated_) {
    out << "\n Policies Last Updated: Never\n";
    return;
  }
  const auto time = std::chrono::system_clock::to_time_t(*clientItemsLastUpdated_);
  std::tm local{};
  // localtime_r fills the local struct, where localtime would share one buffer between threads.
  // The time is printed in the machine's time zone, with its name at the end.
  localtime_r(&time, &local);
  char text[128];
  std::strftime(text, sizeof text, "%b %e, %Y at %H:%M:%S %Z", &local);
  out << "\n Policies Last Updated: " << text << "\n";
}

}  // namespace zv
