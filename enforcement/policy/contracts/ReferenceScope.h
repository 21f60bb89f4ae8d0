#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/config/database/SqliteDatabase.h"

namespace qel {

// Where a contract under construction loads the client items it references, and which items
// are being built around it. Contracts reference others by id (a policy its filters and
// actions, a filter its sub-filters), and those load while the contract is built. The chain of
// ids being built ends every load: an item that references itself on the way (A to A, or A to
// B to A), an item nested deeper than kMaxDepth, or a build that would make more than
// kMaxBuilds items in all cannot be loaded, so the item that references it fails to build as
// well, with a line in the log. A build over its count says once which top-level item (the
// policy) is dropped and why; the builds under it then stop at once.
//
// Every scope entered from one top-level scope shares its record of the items entered, of
// damaged items (rows that are there but whose own XML cannot be read into their contract) and
// of absent ones (ids referenced that have no row). A reader tells by them a stored copy
// damaged on this machine from an item that is simply not stored yet, and an item a build
// newly references from one it referenced before.
class ReferenceScope {
 public:
  // Items in one chain of references, the first included.
  static constexpr std::size_t kMaxDepth = 8;
  // Items one top-level build (an item entered from a scope of its own) may make: room for a
  // policy with thousands of filters (a 10,000-filter policy loads in well under a second),
  // while a hostile tree, wide at every level, ends after this many builds.
  static constexpr std::size_t kMaxBuilds = 20000;

  // The scope of top-level builds, whose references load from the database (none: they
  // cannot load).
  explicit ReferenceScope(zv::SqliteDatabase* database);
  // A build that has no database at all.
  static ReferenceScope none() { return ReferenceScope(nullptr); }

  zv::SqliteDatabase* database() const { return database_; }
  std::size_t depth() const { return chain_.size(); }

  // The scope in which the item of this id builds its references; nothing, and a line in the
  // log, when building it here would close a cycle or pass a limit.
  std::optional<ReferenceScope> enter(std::string_view itemId) const;
  // Whether the top-level build this scope belongs to made all the items it may: nothing more
  // can be entered in it.
  bool exhausted() const { return builds_ && builds_->count >= kMaxBuilds; }

  // The item this scope builds could not be read from its own row.
  void noteDamaged() const;
  // The damaged items noted so far in every scope of this one's top-level scope, in order.
  const std::vector<std::string>& damagedItems() const { return *damaged_; }
  // The items entered so far in every scope of this one's top-level scope, in order, in the form
  // ids are compared in.
  const std::vector<std::string>& enteredItems() const { return *entered_; }
  // A referenced item has no row.
  void noteAbsent(std::string_view itemId) const;
  // The absent items noted so far in every scope of this one's top-level scope, in order, in
  // the form ids are compared in.
  const std::vector<std::string>& absentItems() const { return *absent_; }

  // The form ids are compared in: upper case, without braces.
  static std::string normalizedId(std::string_view itemId);

 private:
  zv::SqliteDatabase* database_;
  std::vector<std::string> chain_;
  // Shared by every scope of one top-level build.
  struct Builds {
    std::size_t count = 0;
    bool reported = false;
  };
  std::shared_ptr<Builds> builds_;
  std::shared_ptr<std::vector<std::string>> damaged_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<std::string>> absent_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<std::string>> entered_ = std::make_shared<std::vector<std::string>>();
};

}  // namespace qel
