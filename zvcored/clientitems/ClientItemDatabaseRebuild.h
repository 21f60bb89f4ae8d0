#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zvcored/clientitems/ClientItemDatabase.h"
#include "zvcored/clientitems/ClientItemRowCopy.h"

// A client item database that cannot be used (damaged, no database at all, deleted or replaced
// under the open connection, or no file at all at its path) is replaced, so that the agent can
// synchronise again: what was there is kept for a closer look, and what can still be read of it
// is carried over, since the registration's shared secret and the client passwords live there
// and no synchronisation brings them back.
//
// A rebuild survives a kill at any step. Before the first file moves, a marker beside the store
// ("<store>.rebuild", root-only) names the set-aside file the rows come from; the new store is
// made and filled under a temporary name ("<store>.rebuilding") and takes the store's name only
// when complete, with its journal gone; the marker goes last. A start that finds the marker
// finishes the rebuild from the file it names (finishInterrupted).
namespace zv::ClientItemDatabaseRebuild {

// Label of the set-aside file the rows come from: "<store>.unreadable" (then "-2", "-3" ...).
inline constexpr std::string_view kAsideLabel = "unreadable";
// Label of what was at the store's path and is not the store (a folder, a link, a file put in
// place of the open one): "<store>.replaced" (then "-2" ...).
inline constexpr std::string_view kReplacedLabel = "replaced";

using Copied = ClientItemRowCopy::Copied;

struct Rebuilt {
  std::unique_ptr<ClientItemDatabase> database;
  // Where the rows came from, kept; for a path that held no file, where that thing went.
  std::filesystem::path asideFile;
  // What else was at the store's path, moved aside.
  std::optional<std::filesystem::path> replaced;
  Copied copied;
  // Why no row could be carried over at all, when the copy itself failed.
  std::optional<std::string> copyFailure;
};

struct Failure {
  std::optional<std::filesystem::path> asideFile;  // set when the file was set aside already
  std::string description;
};

// The file at `file` cannot be read: it is set aside (root-only, with its journal) and a new
// store takes its place with every row of it that can still be read and is well-formed. Rows
// are read in storage order; a damaged page stops only the rows on it. Something other than a
// file at the path (a folder, a link) is moved aside as it is and a new, empty store made.
// Fails, leaving the file where it is, when it cannot be set aside; a new database that cannot
// be made fails after the file was set aside (a later start finishes the rebuild).
std::expected<Rebuilt, Failure> rebuild(const std::filesystem::path& file,
                                        const ClientItemDatabase::Options& options);

// The path no longer leads to the file `open` has (deleted or replaced under it): its pages are
// copied out through the connection into a set-aside file, whatever is at the path is moved
// aside, and the store is rebuilt from the copy.
std::expected<Rebuilt, Failure> rescue(const std::filesystem::path& file, ClientItemDatabase& open,
                                       const ClientItemDatabase::Options& options);

// Finishes a rebuild a kill interrupted, from the set-aside file its marker names; nothing when
// there is none to finish (a marker whose set-aside file was never made is removed). A leftover
// temporary store goes in every case. A marker that names no set-aside file of this store is
// removed and reported as a failure.
std::expected<std::optional<Rebuilt>, Failure> finishInterrupted(
    const std::filesystem::path& file, const ClientItemDatabase::Options& options);

// The marker and the temporary store of a rebuild of `file`.
std::filesystem::path markerOf(const std::filesystem::path& file);
std::filesystem::path temporaryOf(const std::filesystem::path& file);

}  // namespace zv::ClientItemDatabaseRebuild
