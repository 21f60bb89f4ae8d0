#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "zvcored/clientitems/ClientItemDatabase.h"

// A client item database that cannot be read (no database at all, or damaged) is replaced, so
// that the agent can synchronise again: the file is kept for a closer look, and what can still be
// read of it is carried over, since the registration's shared secret and the client passwords
// live there and no synchronisation brings them back.
namespace zv::ClientItemDatabaseRebuild {

// Label of the set-aside file: "<file>.unreadable" (then "-2", "-3" ... when taken).
inline constexpr std::string_view kAsideLabel = "unreadable";

struct Copied {
  std::size_t clientItems = 0;
  std::size_t clientPasswords = 0;
  // Items asked for and not yet received, requests and the just-in-time request.
  std::size_t otherRows = 0;
};

struct Rebuilt {
  std::unique_ptr<ClientItemDatabase> database;
  std::filesystem::path asideFile;
  Copied copied;
  // Why no row could be carried over at all, when the copy itself failed.
  std::optional<std::string> copyFailure;
};

struct Failure {
  std::optional<std::filesystem::path> asideFile;  // set when the file was set aside already
  std::string description;
};

// Sets the unreadable file at `file` aside (root-only, renamed beside it, with its journal), makes
// a new database in its place and copies into it every row of the old one that can still be read
// and is well-formed. Rows are read in storage order; a damaged page stops only the rows on it.
// Client items come over without their client hash, so that synchronisation takes none of them
// for the server's copy until the server has confirmed it.
// Fails, leaving the file where it is, when it cannot be set aside; a new database that cannot be
// made fails after the file was set aside.
std::expected<Rebuilt, Failure> rebuild(const std::filesystem::path& file,
                                        const ClientItemDatabase::Options& options);

}  // namespace zv::ClientItemDatabaseRebuild
