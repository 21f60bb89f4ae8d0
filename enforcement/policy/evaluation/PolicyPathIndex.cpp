#include "enforcement/policy/evaluation/PolicyPathIndex.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "enforcement/policy/filters/FileSpecificationFilterContract.h"
#include "enforcement/policy/records/QELFileInfo.h"

namespace qel {
namespace {

enum class KeyKind { folder, folderPrefix, name, nameEnding };

struct Key {
  KeyKind kind;
  std::string text;
};
using Keys = std::vector<Key>;

// The keys under which a filter can apply, when the first thing it checks is a plain comparison
// of the file's folder or name: it fails, asking nothing else, for a file matching none of
// them. Nothing for any other filter. The comparisons are those of the filter itself: an exact
// folder, a folder and those below it, an exact name, or a name ending (a pattern from ".";
// such a pattern can only equal a name that has a "." too).
std::optional<Keys> keysOfFilter(const ContractPtr& contract) {
  const auto* filter = dynamic_cast<const FileSpecificationFilterContract*>(contract.get());
  // Drive types are checked first, and may turn the folder into its network form.
  if (filter == nullptr || filter->DriveTypes > 0) return std::nullopt;
  if (filter->FilePath && !filter->FilePath->empty()) {
    const auto& path = *filter->FilePath;
    if (path.front() == '(') return std::nullopt;
    if (!filter->IncludeSubdirectories) return Keys{{KeyKind::folder, path}};
    // Folders are looked up at each "/", so only a path ending in one can be found.
    if (path.back() != '/') return std::nullopt;
    return Keys{{KeyKind::folderPrefix, path}};
  }
  if (!filter->FileSpec || filter->FileSpec->empty() || filter->FileSpec->front() == '(')
    return std::nullopt;
  Keys keys;
  std::string_view rest = *filter->FileSpec;
  while (true) {
    const auto end = rest.find(';');
    const auto pattern = rest.substr(0, end);
    keys.push_back(
        {pattern.starts_with('.') ? KeyKind::nameEnding : KeyKind::name, std::string(pattern)});
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return keys;
}

// The keys of a policy: those of the first filter the walk asks, when no other filter is asked
// unless one of them matches.
std::optional<Keys> keysOfPolicy(const ApplicationControlPolicyContract& policy) {
  if (!policy.ManditoryFilters.empty()) return keysOfFilter(policy.ManditoryFilters.front());
  if (policy.PositiveFileFilters.empty()) return std::nullopt;
  Keys keys;
  for (const auto& filter : policy.PositiveFileFilters) {
    auto more = keysOfFilter(filter);
    if (!more) return std::nullopt;
    keys.insert(keys.end(), std::make_move_iterator(more->begin()),
                std::make_move_iterator(more->end()));
  }
  return keys;
}

void addFrom(const std::unordered_map<std::string, std::vector<std::size_t>>& table,
             const std::string& key, std::vector<std::size_t>& into) {
  if (const auto found = table.find(key); found != table.end())
    into.insert(into.end(), found->second.begin(), found->second.end());
}

}  // namespace

PolicyPathIndex::PolicyPathIndex(const PolicyList& sortedPolicies) {
  for (std::size_t position = 0; position < sortedPolicies.size(); ++position) {
    const auto& policy = *sortedPolicies[position];
    auto& stage = stages_[policy.Stage2Processing != 0 ? 1 : 0];
    stage.all.push_back(position);
    const auto keys = keysOfPolicy(policy);
    if (!keys) {
      stage.unindexed.push_back(position);
      continue;
    }
    for (const auto& key : *keys) {
      auto& table = key.kind == KeyKind::folder         ? stage.folders
                    : key.kind == KeyKind::folderPrefix ? stage.folderPrefixes
                    : key.kind == KeyKind::name         ? stage.names
                                                        : stage.nameEndings;
      auto& positions = table[key.text];
      // A policy listing one key twice is still one candidate.
      if (positions.empty() || positions.back() != position) positions.push_back(position);
    }
  }
}

std::vector<std::size_t> PolicyPathIndex::candidates(bool stage2, const QELFileInfo& file) const {
  const auto& indexed = stage(stage2);
  std::vector<std::size_t> found = indexed.unindexed;
  const auto& folder = file.directory();
  addFrom(indexed.folders, folder, found);
  if (!indexed.folderPrefixes.empty()) {
    for (auto slash = folder.find('/'); slash != std::string::npos;
         slash = folder.find('/', slash + 1))
      addFrom(indexed.folderPrefixes, folder.substr(0, slash + 1), found);
  }
  const auto& name = file.filename();
  addFrom(indexed.names, name, found);
  if (!indexed.nameEndings.empty()) {
    for (auto dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1))
      addFrom(indexed.nameEndings, name.substr(dot), found);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

}  // namespace qel
