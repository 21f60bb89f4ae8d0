#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/FilterContract.h"
#include "platform/log/Logger.h"

namespace zv::fileinventory {

// A filter of a file inventory command: a client item's contract that decides for files and
// folders.
using FileFilter = std::shared_ptr<const FilterContract>;

// What the daemon's file inventory commands share: their log, and turning the client items' XML
// that the core daemon sends into filters.
class FileInventoryCommand {
 public:
  virtual ~FileInventoryCommand() = default;
  virtual const platform::Logger& logger() const = 0;

  // One filter per text that makes a filter contract, in order; a text that makes no contract
  // is logged with its first 200 characters and left out, a contract of another kind is left
  // out silently.
  std::vector<FileFilter> fileFilters(const std::vector<std::string>& xmlStrings,
                                      std::shared_ptr<const ClientItemIdResolver> resolver) const;
};

}  // namespace zv::fileinventory
