#include "platform/endpointsecurity/linux/RecentRenames.h"

#include <algorithm>

namespace platform::es {
namespace {

// Names one launch may be judged by at most: a file moved more often than this while its launch
// waited is judged by none of them.
constexpr std::size_t kMostNames = 64;
constexpr std::size_t kFileSystemIdSize = 8;
// An object of no more bytes than its file system's id and a handle type has no handle.
constexpr std::size_t kUnhandled = kFileSystemIdSize + sizeof(int);

}  // namespace

std::string fileSystemOf(const RecentRenames::Object& object) {
  return object.substr(0, kFileSystemIdSize);
}

void RecentRenames::add(Rename rename) {
  if (renames_.size() >= capacity_) {
    lost(rename.readAt);
    return;
  }
  renames_.push_back(std::move(rename));
}

void RecentRenames::lost(Time at) {
  renames_.clear();
  lostAt_ = std::max(lostAt_.value_or(at), at);
}

void RecentRenames::forgetBefore(Time time) {
  while (!renames_.empty() && renames_.front().readAt < time) renames_.pop_front();
  if (lostAt_ && *lostAt_ < time) lostAt_.reset();
}

RecentRenames::Names RecentRenames::namesSince(Time since, const Object& file,
                                               const std::string& path) const {
  Names result;
  if (lostAt_ && *lostAt_ > since) {
    result.unknown = true;
    return result;
  }
  std::vector<std::string> names{path};
  const auto add = [&](const std::string& name) {
    if (std::find(names.begin(), names.end(), name) != names.end()) return false;
    names.push_back(name);
    return true;
  };
  const auto fileSystem = fileSystemOf(file);
  // Walked until nothing new is found: renames may be read in another order than their moves'
  // (a folder moved after the file was moved into it).
  for (bool found = true; found && !result.unknown;) {
    found = false;
    for (const auto& rename : renames_) {
      if (rename.readAt <= since) continue;
      const bool told = !rename.from.empty() && !rename.to.empty();
      if (!rename.folder) {
        if (rename.object != file) {
          // A file whose handle could not be had may be any file moved on its file system.
          result.unknown = result.unknown ||
                           (file.size() <= kUnhandled && fileSystemOf(rename.object) == fileSystem);
          continue;
        }
        if (!told) {
          result.unknown = true;
          break;
        }
        found = add(rename.from) | found;
        found = add(rename.to) | found;
        continue;
      }
      if (!told) {
        result.unknown = result.unknown || fileSystemOf(rename.object) == fileSystem;
        continue;
      }
      const auto prefix = rename.to.back() == '/' ? rename.to : rename.to + '/';
      for (std::size_t index = 0; index < names.size(); ++index) {
        if (!names[index].starts_with(prefix)) continue;
        const auto before = rename.from + names[index].substr(rename.to.size());
        found = add(before) | found;
      }
    }
    if (names.size() > kMostNames) result.unknown = true;
  }
  if (result.unknown) return result;
  result.others.assign(names.begin() + 1, names.end());
  return result;
}

}  // namespace platform::es
