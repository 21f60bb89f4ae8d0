/*
 * Replaces a client item database with a fresh one filled with whatever rows can still be read
 * from the old, in steps that can be taken up again after an interruption. A rebuild starts from
 * the file at the store's name, a rescue from a connection still open to it; both leave a
 * set-aside file that one shared routine copies rows out of. A small JSON marker beside the store
 * is written before the old file moves and again before the new one takes its name. Finishing an
 * interrupted run reads that marker to tell which steps are done, and it is removed once the new
 * store opens.
 */
#include "zvcored/clientitems/ClientItemDatabaseRebuild.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/config/database/DatabaseFile.h"
#include "platform/files/AtomicFile.h"

namespace zv::ClientItemDatabaseRebuild {
namespace {

namespace fs = std::filesystem;

// The companions SQLite keeps beside a database. A journal left at the store's name would be
// taken for the new store's own and played back into it.
constexpr std::array<std::string_view, 3> kCompanionSuffixes{"-journal", "-wal", "-shm"};

// Device and inode stay the same when a file is renamed within its file system, so the store built
// under the temporary name can still be recognised once it sits at the store's name.
struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// What the marker records: the set-aside file the rows come from (a name in the store's
// folder) and, once the new store is complete under its temporary name, that file and what was
// carried into it.
struct Marker {
  std::string source;
  // Empty until the new store is complete; only then do the two fields below mean anything.
  std::optional<Identity> built;
  Copied copied;
  std::optional<std::string> copyFailure;
};

// Appends to the name itself, where the / operator would start a new path component: "a.db" with
// "-wal" gives "a.db-wal" in the same folder.
fs::path withSuffix(const fs::path& file, std::string_view suffix) {
  auto path = file;
  path += suffix;
  return path;
}

// Uses lstat, so a symbolic link is reported as the link itself, and one that leads nowhere still
// counts as something at that name. Any failure of the call reads as nothing there.
std::optional<struct stat> statusOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

// Only a regular file has an identity here; a link or folder at the path gives none and so can
// never match a marker.
std::optional<Identity> identityOf(const fs::path& path) {
  const auto info = statusOf(path);
  if (!info || !S_ISREG(info->st_mode)) return std::nullopt;
  return Identity{info->st_dev, info->st_ino};
}

std::string failed(const std::string& what, const fs::path& path, const std::error_code& error) {
  return what + " " + path.string() + ": " + error.message();
}

// The first name "<file>.<label>", "<file>.<label>-2" ... at which there is nothing.
fs::path freeNameAside(const fs::path& file, std::string_view label) {
  for (int number = 1;; ++number) {
    auto aside = withSuffix(file, "." + std::string(label) +
                                      (number == 1 ? std::string() : "-" + std::to_string(number)));
    if (!statusOf(aside)) return aside;
  }
}

// Whether the name is one that freeNameAside gives for the rows' source of this store.
bool isAsideNameOf(const fs::path& file, const std::string& name) {
  // The name is later joined to the store's folder, so this strict match also keeps a marker from
  // leading to another folder: nothing but the base name, or the base name with a hyphen and
  // digits, passes.
  const auto base = file.filename().string() + "." + std::string(kAsideLabel);
  if (name == base) return true;
  // The size check refuses a bare trailing hyphen, which the digit loop below would let through
  // because it would have nothing to look at.
  if (!name.starts_with(base + "-") || name.size() == base.size() + 1) return false;
  for (const char c : std::string_view(name).substr(base.size() + 1))
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::expected<void, std::string> writeMarker(const fs::path& file, const Marker& marker) {
  nlohmann::json json{{"source", marker.source}};
  // The counts are written only along with the identity, since before that nothing has been
  // carried over; readMarker relies on the same pairing.
  if (marker.built) {
    json["built"] = {{"device", marker.built->device}, {"inode", marker.built->inode}};
    json["copied"] = {{"clientItems", marker.copied.clientItems},
                      {"clientPasswords", marker.copied.clientPasswords},
                      {"otherRows", marker.copied.otherRows}};
    if (marker.copyFailure) json["copyFailure"] = *marker.copyFailure;
  }
  const auto path = markerOf(file);
  if (auto written = platform::writeFileAtomically(path, json.dump() + "\n",
                                                   platform::AtomicWriteOptions::rootOwned(0600));
      !written)
    return std::unexpected(failed("Could not write", path, written.error()));
  return {};
}

void removeMarker(const fs::path& file) {
  ::unlink(markerOf(file).c_str());
  // Syncing the folder makes the removal last through a power loss, so a finished rebuild is not
  // found again as an unfinished one.
  platform::syncFolder(file.parent_path());
}

// Nothing when there is no marker; an error when there is one that cannot be taken.
std::expected<std::optional<Marker>, std::string> readMarker(const fs::path& file) {
  const auto path = markerOf(file);
  auto text = platform::readWholeFile(
      path, {.maxBytes = 64 * 1024, .followLinks = false, .trustedOwnerOnly = true});
  // Only a missing file means there is no marker. Any other failure to read must stay an error, or
  // an unfinished rebuild would pass for none at all.
  if (!text && text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
  if (!text) return std::unexpected(failed("Could not read", path, text.error()));
  // Broken JSON, a missing key and a value of the wrong type all throw exceptions derived from the
  // one caught below, so each ends as an error text.
  try {
    const auto json = nlohmann::json::parse(*text);
    Marker marker{json.at("source").get<std::string>()};
    if (!isAsideNameOf(file, marker.source))
      return std::unexpected(path.string() + " names \"" + marker.source +
                             "\", which is no set-aside file of this store");
    if (const auto built = json.find("built"); built != json.end()) {
      marker.built = Identity{built->at("device").get<std::uint64_t>(),
                              built->at("inode").get<std::uint64_t>()};
      const auto& copied = json.at("copied");
      marker.copied = {copied.at("clientItems").get<std::size_t>(),
                       copied.at("clientPasswords").get<std::size_t>(),
                       copied.at("otherRows").get<std::size_t>()};
      if (const auto failure = json.find("copyFailure"); failure != json.end())
        marker.copyFailure = failure->get<std::string>();
    }
    return marker;
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(path.string() + " cannot be read: " + error.what());
  }
}

// Results are ignored on purpose of cleaning up: a name with nothing at it is already in the
// wanted state.
void removeWithCompanions(const fs::path& file) {
  ::unlink(file.c_str());
  for (const auto suffix : kCompanionSuffixes) ::unlink(withSuffix(file, suffix).c_str());
}

// Stops at the first companion that cannot be moved; those moved before it stay aside.
std::expected<void, std::string> moveCompanionsAside(const fs::path& file) {
  for (const auto suffix : kCompanionSuffixes) {
    const auto companion = withSuffix(file, suffix);
    if (!statusOf(companion)) continue;
    auto moved = platform::moveAside(companion, kAsideLabel);
    if (!moved) return std::unexpected(failed("Could not set aside", companion, moved.error()));
    (void)DatabaseFile::restrictToRoot(*moved);
  }
  return {};
}

// Opens the complete store at its name, then lets the marker go.
std::expected<Rebuilt, Failure> adopt(const fs::path& file, Rebuilt rebuilt,
                                      const ClientItemDatabase::Options& options) {
  // When opening fails the marker is left in place, so finishInterrupted can still find the
  // set-aside file and try again.
  auto database = ClientItemDatabase::create(file, options);
  if (!database) return std::unexpected(Failure{rebuilt.asideFile, database.error().description()});
  rebuilt.database = std::move(*database);
  removeMarker(file);
  return rebuilt;
}

// From the set-aside file on: the new store is made and filled under its temporary name, then
// takes the store's name. Whatever is at that name by then is no store of ours.
std::expected<Rebuilt, Failure> finishFrom(const fs::path& file, const fs::path& source,
                                           Marker marker,
                                           const ClientItemDatabase::Options& options) {
  const auto fail = [&](std::string description) {
    return std::unexpected(Failure{source, std::move(description)});
  };
  const auto temporary = temporaryOf(file);
  // Leftovers of an earlier attempt must go first, because create opens a file that already exists
  // and would build on a half-filled store.
  removeWithCompanions(temporary);
  Rebuilt rebuilt{nullptr, source, std::nullopt, {}, std::nullopt};
  if (statusOf(file)) {
    auto moved = platform::moveAside(file, kReplacedLabel);
    if (!moved) return fail(failed("Could not move aside", file, moved.error()));
    rebuilt.replaced = *moved;
  }
  // Needed here as well as in rebuild, since rescue and finishInterrupted arrive without having
  // moved any companions.
  if (auto moved = moveCompanionsAside(file); !moved) return fail(moved.error());
  {
    // The inner block closes this connection before the row copy opens the same file by its path.
    auto made = ClientItemDatabase::create(temporary, options);
    if (!made) return fail(made.error().description());
  }
  const auto sourceStatus = statusOf(source);
  // A failed copy does not end the rebuild: the new store still goes into place, and the reason
  // travels in copyFailure.
  if (sourceStatus && S_ISREG(sourceStatus->st_mode)) {
    if (auto copied = ClientItemRowCopy::copyReadableRows(source, temporary, options.busyTimeout))
      rebuilt.copied = *copied;
    else
      rebuilt.copyFailure = copied.error().description();
  }
  marker.built = identityOf(temporary);
  if (!marker.built) return fail("The new store " + temporary.string() + " is gone");
  marker.copied = rebuilt.copied;
  marker.copyFailure = rebuilt.copyFailure;
  // Must come before the move. If the process stops after the move, the file at the store's name
  // matches the recorded identity and is adopted as it is; if it stops before, there is no match
  // and the work starts over from the source.
  if (auto written = writeMarker(file, marker); !written) return fail(written.error());
  // Fails if something has appeared at the store's name meanwhile, rather than overwriting it. The
  // marker and the source both remain for another attempt.
  if (auto moved = platform::moveWithoutReplacing(temporary, file); !moved)
    return fail(failed("Could not move the new store to", file, moved.error()));
  // The new name is made durable before adopt removes the marker that could still lead back to the
  // source.
  platform::syncFolder(file.parent_path());
  return adopt(file, std::move(rebuilt), options);
}

}  // namespace

fs::path markerOf(const fs::path& file) { return withSuffix(file, ".rebuild"); }

fs::path temporaryOf(const fs::path& file) { return withSuffix(file, ".rebuilding"); }

std::expected<Rebuilt, Failure> rebuild(const fs::path& file,
                                        const ClientItemDatabase::Options& options) {
  const auto status = statusOf(file);
  // Nothing to read: moved aside as it is, and no marker is needed to finish the rest.
  if (status && !S_ISREG(status->st_mode)) {
    auto moved = platform::moveAside(file, kReplacedLabel);
    if (!moved)
      return std::unexpected(
          Failure{std::nullopt, failed("Could not move aside", file, moved.error())});
    auto database = ClientItemDatabase::create(file, options);
    if (!database) return std::unexpected(Failure{*moved, database.error().description()});
    return Rebuilt{std::move(*database), *moved, std::nullopt, {}, std::nullopt};
  }
  // The name is chosen before anything moves because the marker has to record it first. Should
  // another file take it in between, the move below fails instead of replacing that file.
  const auto aside = freeNameAside(file, kAsideLabel);
  const Marker marker{aside.filename().string()};
  // For failures while the store's file is still at its own name: the marker is withdrawn, as
  // there is no set-aside file to continue from, and the failure names none.
  const auto notSetAside = [&](std::string description) {
    removeMarker(file);
    return std::unexpected(Failure{std::nullopt, std::move(description)});
  };
  if (auto written = writeMarker(file, marker); !written)
    return std::unexpected(Failure{std::nullopt, written.error()});
  // Root-only before it moves: it holds the encrypted secrets.
  if (auto restricted = DatabaseFile::restrictToRoot(file); !restricted)
    return notSetAside(restricted.error().description());
  if (auto moved = moveCompanionsAside(file); !moved) return notSetAside(moved.error());
  if (auto moved = platform::moveWithoutReplacing(file, aside); !moved)
    return notSetAside(failed("Could not set aside", file, moved.error()));
  return finishFrom(file, aside, marker, options);
}

// Here the rows come from the pages the open connection can still reach, not from the file at the
// path. Whatever is at the path is moved aside by finishFrom.
std::expected<Rebuilt, Failure> rescue(const fs::path& file, ClientItemDatabase& open,
                                       const ClientItemDatabase::Options& options) {
  const auto aside = freeNameAside(file, kAsideLabel);
  const Marker marker{aside.filename().string()};
  if (auto written = writeMarker(file, marker); !written)
    return std::unexpected(Failure{std::nullopt, written.error()});
  // The copy needs an existing, empty file to write into. Creating it after the marker means an
  // interruption cannot leave it behind unrecorded.
  if (auto created = DatabaseFile::createIfMissing(aside); !created) {
    removeMarker(file);
    return std::unexpected(Failure{std::nullopt, created.error().description()});
  }
  // The result is only kept for now: even if the pages cannot be copied out, a new store is still
  // made, and the failure is reported with it.
  const auto copiedOut = open.copyPagesTo(aside);
  auto rebuilt = finishFrom(file, aside, marker, options);
  if (rebuilt && !copiedOut)
    rebuilt->copyFailure = "its pages could not be copied out: " + copiedOut.error().description();
  return rebuilt;
}

// Returns nothing when there is no rebuild to finish, the new store when one was completed, and a
// failure otherwise.
std::expected<std::optional<Rebuilt>, Failure> finishInterrupted(
    const fs::path& file, const ClientItemDatabase::Options& options) {
  const auto temporary = temporaryOf(file);
  auto marker = readMarker(file);
  // Without a usable marker, a file under the temporary name cannot be known to be complete, so it
  // is discarded. An unreadable marker is removed too, so the error is reported once and not at
  // every call.
  if (!marker || !*marker) {
    removeWithCompanions(temporary);
    if (!marker) {
      removeMarker(file);
      return std::unexpected(Failure{std::nullopt, marker.error()});
    }
    return std::nullopt;
  }
  const auto source = file.parent_path() / (*marker)->source;
  // A match means the last run stopped between giving the new store its name and removing the
  // marker, so no rows are copied again and the recorded counts are reported.
  if ((*marker)->built && identityOf(file) == (*marker)->built) {
    removeWithCompanions(temporary);
    auto adopted = adopt(
        file, Rebuilt{nullptr, source, std::nullopt, (*marker)->copied, (*marker)->copyFailure},
        options);
    if (adopted) return std::move(*adopted);
    // The store that took the name does not open: it is made again from the set-aside file.
    if (!statusOf(source)) return std::unexpected(adopted.error());
    (*marker)->built.reset();
  }
  // The marker is written before the old file moves, so a missing source can mean the run stopped
  // in between, with the store still at its own name. There is nothing to copy from, and the
  // marker is dropped.
  if (!statusOf(source)) {
    removeWithCompanions(temporary);
    removeMarker(file);
    return std::nullopt;
  }
  auto finished = finishFrom(file, source, std::move(**marker), options);
  if (!finished) return std::unexpected(finished.error());
  return std::move(*finished);
}

}  // namespace zv::ClientItemDatabaseRebuild
