#include "enforcement/execution/QELAuthorizationDBManager.h"

#include <unistd.h>

#include <algorithm>
#include <ranges>

#include "base/config/names/Constants.h"
#include "enforcement/policy/actions/AdjustEffectiveProcessRightsContract.h"
#include "enforcement/policy/actions/AllowCopyContract.h"
#include "enforcement/policy/config/QELCurrentConfig.h"
#include "enforcement/policy/filters/CopyInstallFilterContract.h"
#include "enforcement/policy/log/QelLogCategories.h"
#include "platform/authorization/AuthorizationStatus.h"
#include "platform/files/AtomicFile.h"
#include "platform/root/SystemRoot.h"

namespace qel {
namespace {

using platform::AuthorizationStatus;
using platform::PlistValue;
using Array = PlistValue::Array;

constexpr std::size_t kMaxFileNameBytes = 255;
constexpr std::uintmax_t kMaxBackupBytes = 1 << 20;
constexpr const char* kFinderCopyMechanism = "QelAuthPlugin:EvaluateFinderCopy";
constexpr const char* kAdHocMechanism = "QelAuthPlugin:Evaluate";

bool isTrue(const PlistValue* value) {
  if (value == nullptr) return false;
  if (const auto* flag = value->as<bool>()) return *flag;
  if (const auto* number = value->as<std::int64_t>()) return *number != 0;
  return false;
}

// A "rule" value as a list of names; a single name counts as a list of one.
std::vector<std::string> ruleNames(const PlistValue* rule) {
  std::vector<std::string> names;
  if (rule == nullptr) return names;
  if (const auto* single = rule->as<std::string>()) return {*single};
  if (const auto* list = rule->as<Array>())
    for (const auto& member : *list)
      if (const auto* name = member.as<std::string>()) names.push_back(*name);
  return names;
}

bool isOfType(const ContractPtr& contract, const ContractTypeDescriptor& type) {
  return contract && &contract->contractType() == &type;
}

// A name that stays inside the folder it is joined to: no separator or NUL, not the folder or its
// parent, and short enough for a file name.
bool isPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= kMaxFileNameBytes &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string typeName(const XmlBasedContract& contract) {
  return std::string(contract.contractType().typeName());
}

// Backup files are read and written by root only, and replaced in one step.
std::expected<void, std::error_code> writeRightFile(const std::filesystem::path& logical,
                                                    const PlistValue::Dictionary& definition) {
  platform::AtomicWriteOptions options{.mode = 0600};
  if (::geteuid() == 0) {
    options.owner = 0;
    options.group = 0;
  }
  return platform::writeFileAtomically(
      platform::SystemRoot::resolve(logical),
      platform::serializePropertyList(PlistValue(definition), platform::PlistFormat::Xml), options);
}

}  // namespace

QELAuthorizationDBManager::QELAuthorizationDBManager(
    std::shared_ptr<platform::AuthorizationDatabase> database, Options options)
    : database_(std::move(database)),
      options_(std::move(options)),
      log_(qelLogger(LogCategory::authd)) {
  if (options_.agentDirectory.empty())
    options_.agentDirectory = zv::Constants::Directory::defaultAgentDirectoryPath;
  // A database that cannot be read refuses the write itself; its line says why.
  databaseReadable();
  writeAuthorizationDBRight(std::string(kAgentRight), agentRightDefinition());
}

QELAuthorizationDBManager::QELAuthorizationDBManager(
    std::shared_ptr<platform::AuthorizationDatabase> database)
    : QELAuthorizationDBManager(std::move(database), Options{}) {}

void QELAuthorizationDBManager::processPolicies() {
  auto& config = options_.config ? *options_.config : QELCurrentConfig::sharedConfig();
  processPolicies(config.snapshot()->sortedApplicablePolicies);
}

void QELAuthorizationDBManager::processPolicies(const PolicyList& sortedApplicablePolicies) {
  std::lock_guard lock(rightsMutex_);
  if (!databaseReadable()) return;
  bool copyInstallFiltered = false;
  for (const auto& policy : sortedApplicablePolicies) {
    log_.notice("Policy - {}; Actions '{}'; Filters '{}'", policy->Name.value_or(""),
                policy->ApplicationActions.size(),
                policy->ManditoryFilters.size() + policy->PositiveFileFilters.size() +
                    policy->NegativeFileFilters.size());
    if (policyContractHasFilterForClass(*policy, CopyInstallFilterContract::type())) {
      copyInstallFiltered = true;
      break;
    }
  }
  processRight(std::string(kFinderCopyRight), copyInstallFiltered);

  const auto legacy = rightBackupPath(std::string(kLegacyInstallRight));
  if (!legacy) return;
  const auto file = platform::SystemRoot::resolve(*legacy);
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, error))) return;
  log_.info("Removing legacy '{}' managed right.", kLegacyInstallRight);
  disableRight(std::string(kLegacyInstallRight));
  if (!std::filesystem::remove(file, error) && error)
    log_.error("Could not delete '{}': {}", legacy->string(), error.message());
}

void QELAuthorizationDBManager::processRight(const std::string& right, bool enable) {
  if (enable)
    enableRight(right);
  else
    disableRight(right);
}

void QELAuthorizationDBManager::enableRight(const std::string& right) {
  std::lock_guard lock(rightsMutex_);
  log_.info("Enabling {} right.", right);
  if (!databaseReadable()) return;
  const auto backup = backupFileOf(right);
  if (!backup) return;
  if (right == kFinderCopyRight) {
    if (!backupOrNothingToLose(right, *backup)) return;
    if (writeAuthorizationDBRight(std::string(kAppCopyRule), appCopyRuleDefinition()))
      writeAuthorizationDBRight(right, managedFinderCopyRightDefinition());
    return;
  }
  createDefaultRightDefinitionIfNeededForRight(right);
  if (!backupOrNothingToLose(right, *backup)) return;
  if (!writeAuthorizationDBRight(std::string(kAdHocRule), adHocRuleDefinition())) return;
  const bool keepRoot = rightHasAllowsRoot(right);
  if (keepRoot) log_.info("Maintaining \"is-root\" for the {} right.", right);
  writeAuthorizationDBRight(right, managedRightDefinition(right, keepRoot));
}

void QELAuthorizationDBManager::disableRight(const std::string& right) {
  std::lock_guard lock(rightsMutex_);
  log_.info("Disabling {} right.", right);
  if (!databaseReadable()) return;
  if (right == kAgentRight) {
    writeAuthorizationDBRight(right, agentRightDefinition());
    return;
  }
  const auto backup = backupFileOf(right);
  if (!backup) return;
  restoreAuthorizationDBRight(right, *backup);
  if (right == kFinderCopyRight) removeAuthorizationDBRight(std::string(kAppCopyRule));
}

bool QELAuthorizationDBManager::policyContractHasFilterForClass(
    const ApplicationControlPolicyContract& policy, const ContractTypeDescriptor& type) const {
  const auto name = policy.Name.value_or("");
  if (&type == &AllowCopyContract::type() ||
      &type == &AdjustEffectiveProcessRightsContract::type()) {
    log_.debug("Processing policy '{}' actions...", name);
    for (const auto& action : policy.ApplicationActions) {
      if (!action) continue;
      log_.debug("Action class = {}", typeName(*action));
      if (isOfType(action, type)) {
        log_.debug("Action class {} == {}", typeName(*action), type.typeName());
        return true;
      }
    }
  }
  if (&type != &CopyInstallFilterContract::type()) return false;

  log_.debug("Processing policy '{}' mandatory filters...", name);
  const struct {
    const ContractList& filters;
    const char* kind;
  } lists[] = {{policy.ManditoryFilters, "Mandatory"},
               {policy.PositiveFileFilters, "Positive"},
               {policy.NegativeFileFilters, "Negative"}};
  for (const auto& list : lists)
    for (const auto& filter : list.filters) {
      if (!filter) continue;
      log_.debug("{} filter class = {}", list.kind, typeName(*filter));
      if (isOfType(filter, type)) {
        log_.debug("{} filter class {} == {}", list.kind, typeName(*filter), type.typeName());
        return true;
      }
    }
  return false;
}

bool QELAuthorizationDBManager::rightHasAllowsRoot(const std::string& right) const {
  std::set<std::string> followed;
  return hasAllowsRoot(right, followed);
}

bool QELAuthorizationDBManager::hasAllowsRoot(const std::string& right,
                                              std::set<std::string>& followed) const {
  if (!followed.insert(right).second) {
    log_.error("Rule '{}' leads back to itself; it does not let root through.", right);
    return false;
  }
  const auto definition = readAuthorizationDBRight(right);
  if (!definition) return false;
  const auto entry = [&](const char* key) -> const PlistValue* {
    const auto found = definition->find(key);
    return found == definition->end() ? nullptr : &found->second;
  };
  if (isTrue(entry("allow-root"))) return true;
  const auto rules = ruleNames(entry("rule"));
  const auto* kOfN = entry("k-of-n");
  const bool oneOf = kOfN && kOfN->as<std::int64_t>() && *kOfN->as<std::int64_t>() == 1;
  if (oneOf && std::ranges::find(rules, "is-root") != rules.end()) return true;
  for (const auto& rule : rules)
    if (rule.starts_with("root-or-") && hasAllowsRoot(rule, followed)) return true;
  return false;
}

bool QELAuthorizationDBManager::createDefaultRightDefinitionIfNeededForRight(
    const std::string& right) {
  if (readAuthorizationDBRight(right)) return false;
  std::vector<std::string> components;
  for (const auto part : std::views::split(right, '.'))
    components.emplace_back(part.begin(), part.end());
  std::optional<Definition> found;
  while (!found) {
    if (components.size() < 2) {
      log_.debug("Taking the default right definition");
      found = defaultRightDefinition();
      break;
    }
    components.pop_back();
    std::string wildcard;
    for (const auto& component : components) wildcard += component + ".";
    log_.debug("Reading a definition for a wildcard right '{}'", wildcard);
    found = readAuthorizationDBRight(wildcard);
  }
  return writeAuthorizationDBRight(right, *found);
}

bool QELAuthorizationDBManager::enableAuthorizationDBRight(const std::string& right,
                                                           const Definition& definition) {
  std::lock_guard lock(rightsMutex_);
  const auto file = rightBackupPath(right + ".backup");
  if (!file) return false;
  if (!backupAuthorizationDBRight(right, *file))
    if (const auto written = writeRightFile(*file, defaultRightDefinition()); !written)
      log_.error("Could not write right file {}: {}", file->string(), written.error().message());
  return writeAuthorizationDBRight(right, definition);
}

bool QELAuthorizationDBManager::backupAuthorizationDBRight(const std::string& right,
                                                           const std::filesystem::path& file) {
  std::error_code error;
  if (std::filesystem::exists(
          std::filesystem::symlink_status(platform::SystemRoot::resolve(file), error)))
    return true;
  const auto definition = readAuthorizationDBRight(right);
  if (!definition) return false;
  if (const auto written = writeRightFile(file, *definition); !written) {
    log_.error("Could not write right file {}: {}", file.string(), written.error().message());
    return false;
  }
  return writeAuthorizationDBRight(rightBackupAuthDBName(right), *definition);
}

bool QELAuthorizationDBManager::restoreAuthorizationDBRight(const std::string& right,
                                                            const std::filesystem::path& file) {
  log_.debug("Attempting to restore authorizationdb right '{}' from '{}'...", right, file.string());
  if (!writeAuthorizationDBRightFromFile(right, file)) return false;
  std::error_code error;
  if (!std::filesystem::remove(platform::SystemRoot::resolve(file), error) && error)
    log_.error("Could not delete right file {}: {}", file.string(), error.message());
  removeAuthorizationDBRight(rightBackupAuthDBName(right));
  return true;
}

std::optional<QELAuthorizationDBManager::Definition>
QELAuthorizationDBManager::readAuthorizationDBRight(const std::string& right) const {
  auto definition = database_->rightGet(right);
  if (definition) return std::move(*definition);
  if (definition.error() != AuthorizationStatus::RightNotFound)
    log_.error("Failed to read '{}' right from authorizationdb: {}.", right, definition.error());
  return std::nullopt;
}

bool QELAuthorizationDBManager::writeAuthorizationDBRight(const std::string& right,
                                                          const Definition& definition) {
  const auto status = database_->rightSet(right, definition);
  if (status == AuthorizationStatus::Success) return true;
  log_.error("Failed to write '{}' right to authorizationdb: {}.", right, status);
  return false;
}

bool QELAuthorizationDBManager::writeAuthorizationDBRightFromFile(
    const std::string& right, const std::filesystem::path& file) {
  const auto bytes = platform::readWholeFile(
      platform::SystemRoot::resolve(file),
      {.maxBytes = kMaxBackupBytes, .followLinks = false, .trustedOwnerOnly = true});
  if (!bytes && bytes.error() == std::errc::no_such_file_or_directory) {
    log_.debug("Could not find right file {}", file.string());
    return false;
  }
  if (!bytes) {
    log_.error("Could not read right file: {}", bytes.error().message());
    return false;
  }
  const auto parsed = platform::parsePropertyList(*bytes);
  const auto* definition = parsed ? parsed->as<Definition>() : nullptr;
  if (definition == nullptr) {
    log_.error("Could not parse right file: {}",
               parsed ? std::string("not a dictionary") : parsed.error());
    return false;
  }
  return writeAuthorizationDBRight(right, *definition);
}

bool QELAuthorizationDBManager::removeAuthorizationDBRight(const std::string& right) {
  log_.debug("Attempting to remove authorizationdb right '{}'...", right);
  const auto status = database_->rightRemove(right);
  if (status == AuthorizationStatus::Success) return true;
  // Every configuration without a copy filter removes the copy rule again: a right that is
  // already gone is what removal wants, not a failure.
  if (status == AuthorizationStatus::RightNotFound) {
    log_.debug("The '{}' right is not in the authorizationdb; nothing to remove.", right);
    return true;
  }
  log_.error("Failed to remove '{}' right from authorizationdb: {}.", right, status);
  return false;
}

std::optional<std::filesystem::path> QELAuthorizationDBManager::rightBackupPath(
    const std::string& name) const {
  if (!isPlainFileName(name)) {
    log_.error("Refusing right name '{}' as a backup file name.", name);
    return std::nullopt;
  }
  return options_.agentDirectory / name;
}

std::string QELAuthorizationDBManager::rightBackupAuthDBName(const std::string& right) {
  return "com.velmora.original." + right;
}

bool QELAuthorizationDBManager::backupOrNothingToLose(const std::string& right,
                                                      const std::filesystem::path& file) {
  if (backupAuthorizationDBRight(right, file) || !readAuthorizationDBRight(right)) return true;
  log_.error("Not managing the {} right: its definition could not be backed up to {}.", right,
             file.string());
  return false;
}

bool QELAuthorizationDBManager::databaseReadable() const {
  const auto fault = database_->unreadable();
  if (!fault) return true;
  log_.error(
      "The rights database cannot be read, so nothing is written to it and it is left as it is "
      "for an administrator to repair: {}",
      *fault);
  return false;
}

std::optional<std::filesystem::path> QELAuthorizationDBManager::backupFileOf(
    const std::string& right) const {
  // The right itself must be a plain name too, whichever file name it gets.
  if (!isPlainFileName(right)) {
    log_.error("Refusing right name '{}' as a backup file name.", right);
    return std::nullopt;
  }
  return rightBackupPath(right == kFinderCopyRight ? right : right + ".backup");
}

QELAuthorizationDBManager::Definition QELAuthorizationDBManager::agentRightDefinition() {
  return {{"class", "user"},
          {"comment",
           "Checked by the Admin framework when making changes to the Trelvan preference pane."},
          {"group", "admin"},
          {"allow-root", 1},
          {"authenticate-user", 1},
          {"session-owner", 0},
          {"shared", 0},
          {"timeout", 2147483647},
          {"tries", 10000},
          {"version", 1}};
}

QELAuthorizationDBManager::Definition QELAuthorizationDBManager::defaultRightDefinition() {
  return {{"class", "rule"}, {"rule", Array{"default"}}, {"version", 0}};
}

QELAuthorizationDBManager::Definition QELAuthorizationDBManager::appCopyRuleDefinition() {
  return {{"class", "evaluate-mechanisms"},
          {"comment", "Rule to evaluate whether user has right to copy install an application."},
          {"mechanisms", Array{kFinderCopyMechanism}}};
}

QELAuthorizationDBManager::Definition QELAuthorizationDBManager::adHocRuleDefinition() {
  return {{"class", "evaluate-mechanisms"},
          {"comment", "Rule to evaluate ad hoc rights."},
          {"mechanisms", Array{kAdHocMechanism}},
          {"tries", 1}};
}

QELAuthorizationDBManager::Definition
QELAuthorizationDBManager::managedFinderCopyRightDefinition() {
  return {{"class", "rule"},
          {"comment", "For privileged file operations from within the Finder."},
          {"rule", Array{"entitled-admin", std::string(kAppCopyRule)}},
          {"k-of-n", 1},
          {"session-owner", 0},
          {"shared", 0},
          {"tries", 10000},
          {"version", 0}};
}

QELAuthorizationDBManager::Definition QELAuthorizationDBManager::managedRightDefinition(
    const std::string& right, bool keepRoot) {
  Array rules;
  if (keepRoot) rules.emplace_back("is-root");
  rules.emplace_back(std::string(kAdHocRule));
  rules.emplace_back(rightBackupAuthDBName(right));
  return {{"class", "rule"},          {"comment", "Used by Trelvan to evaluate ad hoc rules."},
          {"rule", std::move(rules)}, {"k-of-n", 1},
          {"session-owner", 0},       {"shared", 0},
          {"tries", 10000},           {"version", 0}};
}

}  // namespace qel
