#include "enforcement/policy/evaluation/LaunchPolicyIndex.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/filters/FileSpecificationFilterContract.h"
#include "enforcement/policy/records/QELFileInfo.h"
#include "enforcement/policy/records/QELProcInfo.h"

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

// A policy's keys: those of the first filter the walk asks, when no other filter is asked
// unless one of them matches. Folder and name keys, or keys of one fact; never both.
struct PolicyKeys {
  Keys paths;
  LaunchKeys::Reader reader = nullptr;
  std::vector<std::pair<LaunchKeys::Match, std::string>> facts;
};

const IFilterContract* filterOf(const ContractPtr& contract) {
  if (const auto* filter = contract->asBuiltFilter()) return filter;
  return dynamic_cast<const IFilterContract*>(contract.get());
}

// Adds a filter's keys; false when the filter cannot be looked up alongside the others.
bool addKeysOfFilter(const ContractPtr& contract, PolicyKeys& keys) {
  if (auto paths = keysOfFilter(contract)) {
    if (keys.reader != nullptr) return false;
    keys.paths.insert(keys.paths.end(), std::make_move_iterator(paths->begin()),
                      std::make_move_iterator(paths->end()));
    return true;
  }
  const auto* filter = filterOf(contract);
  const auto stated = filter ? filter->launchKeys() : std::nullopt;
  if (!stated) return false;
  if (stated->reader == nullptr) return true;  // never applies
  if (!keys.paths.empty() || (keys.reader != nullptr && keys.reader != stated->reader))
    return false;
  keys.reader = stated->reader;
  for (const auto& key : stated->keys) keys.facts.emplace_back(stated->match, key);
  return true;
}

std::optional<PolicyKeys> keysOfPolicy(const ApplicationControlPolicyContract& policy) {
  PolicyKeys keys;
  if (!policy.ManditoryFilters.empty()) {
    if (!addKeysOfFilter(policy.ManditoryFilters.front(), keys)) return std::nullopt;
    return keys;
  }
  if (policy.PositiveFileFilters.empty()) return std::nullopt;
  for (const auto& filter : policy.PositiveFileFilters)
    if (!addKeysOfFilter(filter, keys)) return std::nullopt;
  return keys;
}

// The tests of a policy whose first test answers from one memorable key of the launch (see
// LaunchPolicyMemo): its first mandatory filter's, or, without mandatory filters, each of its
// positive filters', all of one key.
std::optional<std::pair<LaunchPolicyMemo::Key, std::vector<LaunchPolicyMemo::FilterTest>>>
memoTestsOfPolicy(const ApplicationControlPolicyContract& policy) {
  const auto& filters = policy.ManditoryFilters.empty()
                            ? policy.PositiveFileFilters
                            : ContractList{policy.ManditoryFilters.front()};
  if (filters.empty()) return std::nullopt;
  std::optional<LaunchPolicyMemo::Key> key;
  std::vector<LaunchPolicyMemo::FilterTest> tests;
  for (const auto& filter : filters) {
    auto test = LaunchPolicyMemo::testOfFilter(filter);
    if (!test || (key && *key != test->key)) return std::nullopt;
    key = test->key;
    tests.push_back(std::move(*test));
  }
  return std::pair{*key, std::move(tests)};
}

template <typename Table>
void addFrom(const Table& table, std::string_view key, std::vector<std::size_t>& into) {
  if (const auto found = table.find(key); found != table.end())
    into.insert(into.end(), found->second.begin(), found->second.end());
}

void addOnce(std::vector<std::size_t>& positions, std::size_t position) {
  // A policy listing one key twice is still one candidate.
  if (positions.empty() || positions.back() != position) positions.push_back(position);
}

void sortUnique(std::vector<std::size_t>& positions) {
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
}

}  // namespace

LaunchPolicyIndex::LaunchPolicyIndex(const PolicyList& sortedPolicies) {
  for (std::size_t position = 0; position < sortedPolicies.size(); ++position) {
    const auto& policy = *sortedPolicies[position];
    const bool stage2 = policy.Stage2Processing != 0;
    add(stages_[stageAt(stage2, false)], position, policy);
    if (policy.AppliesToAllProcesses != 0) add(stages_[stageAt(stage2, true)], position, policy);
  }
}

void LaunchPolicyIndex::add(Stage& stage, std::size_t position,
                            const ApplicationControlPolicyContract& policy) {
  stage.all.push_back(position);
  const auto keys = keysOfPolicy(policy);
  if (!keys) {
    auto memoTests = memoTestsOfPolicy(policy);
    if (!memoTests) {
      stage.unindexed.push_back(position);
      return;
    }
    auto& [key, tests] = *memoTests;
    auto memo = std::find_if(stage.facts.begin(), stage.facts.end(), [&](const auto& table) {
      return table.memo && table.memo->key() == key;
    });
    if (memo == stage.facts.end())
      memo = stage.facts.insert(memo, {.memo = std::make_shared<LaunchPolicyMemo>(key)});
    memo->members.push_back(position);
    memo->memo->add(position, std::move(tests));
    return;
  }
  for (const auto& key : keys->paths) {
    auto& table = key.kind == KeyKind::folder         ? stage.folders
                  : key.kind == KeyKind::folderPrefix ? stage.folderPrefixes
                  : key.kind == KeyKind::name         ? stage.names
                                                      : stage.nameEndings;
    addOnce(table[key.text], position);
  }
  if (keys->reader == nullptr) return;
  auto fact = std::find_if(stage.facts.begin(), stage.facts.end(), [&](const auto& table) {
    return !table.memo && table.reader == keys->reader;
  });
  if (fact == stage.facts.end()) fact = stage.facts.insert(fact, {.reader = keys->reader});
  fact->members.push_back(position);
  for (const auto& [match, text] : keys->facts) {
    if (match == LaunchKeys::Match::equal) {
      addOnce(fact->equal[text], position);
      continue;
    }
    auto found = std::find_if(fact->contained.begin(), fact->contained.end(),
                              [&](const auto& entry) { return entry.first == text; });
    if (found == fact->contained.end()) found = fact->contained.insert(found, {text, Positions{}});
    addOnce(found->second, position);
  }
}

LaunchPolicyIndex::Walk LaunchPolicyIndex::walk(bool stage2, const QELFileInfo& file,
                                                bool allProcessesOnly) const {
  const auto& indexed = stages_[stageAt(stage2, allProcessesOnly)];
  Walk walk;
  auto& found = walk.settled_;
  found = indexed.unindexed;
  const std::string_view folder = file.directory();
  addFrom(indexed.folders, folder, found);
  if (!indexed.folderPrefixes.empty()) {
    for (auto slash = folder.find('/'); slash != std::string_view::npos;
         slash = folder.find('/', slash + 1))
      addFrom(indexed.folderPrefixes, folder.substr(0, slash + 1), found);
  }
  const std::string_view name = file.filename();
  addFrom(indexed.names, name, found);
  if (!indexed.nameEndings.empty()) {
    for (auto dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1))
      addFrom(indexed.nameEndings, name.substr(dot), found);
  }
  sortUnique(found);
  for (const auto& table : indexed.facts) walk.pending_.push_back({.table = &table});
  return walk;
}

LaunchPolicyIndex::Walk LaunchPolicyIndex::walkAll(bool stage2) const {
  Walk walk;
  walk.settled_ = stage(stage2).all;
  return walk;
}

LaunchPolicyIndex::Positions LaunchPolicyIndex::candidates(bool stage2,
                                                           QELProcInfo& subject) const {
  Positions found;
  if (!subject.fileInfo) return allOfStage(stage2);
  auto pass = walk(stage2, *subject.fileInfo);
  while (const auto position = pass.next())
    if (pass.admits(subject)) found.push_back(*position);
  return found;
}

std::optional<std::size_t> LaunchPolicyIndex::Walk::next() {
  std::optional<std::size_t> best;
  currentPending_.reset();
  if (nextSettled_ < settled_.size()) best = settled_[nextSettled_];
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    const auto& pending = pending_[i];
    if (pending.read || pending.next >= pending.table->members.size()) continue;
    const auto position = pending.table->members[pending.next];
    if (!best || position < *best) {
      best = position;
      currentPending_ = i;
    }
  }
  if (!best) return std::nullopt;
  if (currentPending_)
    ++pending_[*currentPending_].next;
  else
    ++nextSettled_;
  current_ = *best;
  return best;
}

bool LaunchPolicyIndex::Walk::admits(QELProcInfo& subject) {
  if (!currentPending_) return true;
  auto& pending = pending_[*currentPending_];
  pending.read = true;
  currentPending_.reset();
  auto matching = pending.table->matching(subject);
  // Members before this one were passed over unasked; those after it wait in order.
  matching.erase(matching.begin(), std::lower_bound(matching.begin(), matching.end(), current_));
  const bool admitted = !matching.empty() && matching.front() == current_;
  if (admitted) matching.erase(matching.begin());
  Positions merged;
  merged.reserve(settled_.size() - nextSettled_ + matching.size());
  std::merge(settled_.begin() + static_cast<std::ptrdiff_t>(nextSettled_), settled_.end(),
             matching.begin(), matching.end(), std::back_inserter(merged));
  settled_ = std::move(merged);
  nextSettled_ = 0;
  return admitted;
}

LaunchPolicyIndex::Positions LaunchPolicyIndex::Walk::FactTable::matching(
    QELProcInfo& subject) const {
  if (memo) return memo->matching(subject);
  const auto keys = reader(subject);
  if (!keys) return members;
  Positions found;
  for (const auto& key : *keys) {
    addFrom(equal, key, found);
    for (const auto& [part, positions] : contained)
      if (key.find(part) != std::string::npos)
        found.insert(found.end(), positions.begin(), positions.end());
  }
  sortUnique(found);
  return found;
}

}  // namespace qel
