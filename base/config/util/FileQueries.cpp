/*
 * Answers file system questions through calls that report errors by code, so a path that cannot be
 * read gives a plain result instead of an exception. Canonical paths go through a process-wide
 * cache: a list ordered by last use holds the strings, and a hash index points into it, both
 * guarded by one lock. The lock is not held while the file system is asked.
 */
#include "base/config/util/FileQueries.h"

#include <sys/stat.h>

#include <list>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "base/config/log/LogCategories.h"
#include "base/config/util/Uuid.h"

namespace zv::FileQueries {
namespace {

namespace fs = std::filesystem;

const platform::Logger& fileQueriesLogger() {
  static const platform::Logger instance = commonLogger(LogCategory::common);
  return instance;
}

// The most recently used paths and their canonical forms, the least recently used dropped
// first.
class CanonicalPathCache {
 public:
  static CanonicalPathCache& shared() {
    // Never deleted, so it remains usable while other static objects are destroyed at exit.
    static CanonicalPathCache* instance = new CanonicalPathCache();
    return *instance;
  }
  std::optional<std::string> find(const std::string& path) {
    std::lock_guard lock(lock_);
    auto found = index_.find(path);
    if (found == index_.end()) return std::nullopt;
    // Splicing relinks the node without copying it, so the iterator and the key view in the index
    // stay valid.
    entries_.splice(entries_.begin(), entries_, found->second);
    return found->second->second;
  }
  void store(const std::string& path, const std::string& canonical) {
    std::lock_guard lock(lock_);
    // Lookup and store take the lock separately, so another thread may have added this path in
    // between.
    if (auto found = index_.find(path); found != index_.end()) {
      found->second->second = canonical;
      entries_.splice(entries_.begin(), entries_, found->second);
      return;
    }
    entries_.emplace_front(path, canonical);
    // The key views the string inside the list node, not the caller's path, which may not outlive
    // the call.
    index_.emplace(entries_.front().first, entries_.begin());
    if (entries_.size() > kCanonicalPathCacheSize) {
      // The index entry goes first, since its key points into the node that is then freed.
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
  }

 private:
  using Entries = std::list<std::pair<std::string, std::string>>;
  Entries entries_;
  std::unordered_map<std::string_view, Entries::iterator> index_;
  std::mutex lock_;
};

std::optional<fs::file_time_type> modificationTime(const fs::path& path) {
  std::error_code error;
  auto time = fs::last_write_time(path, error);
  if (error) return std::nullopt;
  return time;
}

std::chrono::system_clock::time_point toSystemClock(fs::file_time_type time) {
  // The two clocks may count from different epochs, so the time has to be converted.
  return std::chrono::file_clock::to_sys(time);
}

}  // namespace

bool checkFileExists(const fs::path& path) {
  std::error_code error;
  const bool exists = fs::exists(path, error);
  // A missing path is an ordinary answer and is not logged; other errors are, and also give false.
  if (error && error != std::errc::no_such_file_or_directory)
    fileQueriesLogger().debug("Error calling URL.checkResourceIsReachable for {}: {}",
                              path.string(), error.message());
  return exists && !error;
}

bool isRegularFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

bool isDirectory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

bool isSymbolicLink(const fs::path& path) {
  std::error_code error;
  // Looks at the link itself, whereas the two checks above follow it.
  return fs::is_symlink(path, error);
}

bool isApplicationBundle(const fs::path& path) {
  const auto extension = path.extension().string();
  if (extension != ".app" && extension != ".xpc" && extension != ".appex") return false;
  return checkFileExists(path) && isDirectory(path) &&
         checkFileExists(path / "Contents/Info.plist");
}

std::chrono::system_clock::time_point lastWriteTime(const fs::path& path) {
  std::optional<fs::file_time_type> latest;
  if (isApplicationBundle(path)) {
    std::error_code error;
    // A failure ends the walk without throwing, and the latest time found so far is used.
    for (fs::recursive_directory_iterator it(path, error), end; !error && it != end;
         it.increment(error)) {
      auto time = modificationTime(it->path());
      if (time && (!latest || *time > *latest)) latest = time;
    }
  } else {
    latest = modificationTime(path);
  }
  return latest ? toSystemClock(*latest) : std::chrono::system_clock::time_point{};
}

std::string canonicalPath(const std::string& path) {
  if (auto cached = CanonicalPathCache::shared().find(path)) return *cached;
  if (path.empty()) return path;
  std::error_code error;
  const auto canonical = fs::canonical(path, error);
  // Not cached, because the path may come to exist later and then resolve differently.
  if (error) return path;
  CanonicalPathCache::shared().store(path, canonical.string());
  return canonical.string();
}

std::expected<fs::path, std::error_code> uniqueTemporaryDirectory(
    const std::optional<std::string>& preferredName, const fs::path& temporaryFolder) {
  const std::string base = preferredName ? *preferredName : Uuid::random().uuidString();
  for (int attempt = 0;; ++attempt) {
    const auto candidate =
        temporaryFolder / (attempt == 0 ? base : base + "-" + std::to_string(attempt));
    // Creating the folder is also the test for a free name, so two callers cannot get the same
    // one. Only a taken name leads to another attempt; an error such as a missing parent is
    // returned, as it would fail under the next name too.
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
}

}  // namespace zv::FileQueries
