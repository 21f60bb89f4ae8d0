#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"
#include "enforcement/policy/filters/SubFilterLists.h"

namespace qel {

// Whether the executable lies in a folder (FilePath), has a file name (FileSpec), lies on a
// kind of drive (DriveTypes) and passes its sub-filters. FilePath and FileSpec are lower-cased
// when read; a FilePath that is not a regular expression (beginning with "(") gets a final
// "/". The hidden, reparse and system flags are kept but take no part in matching.
class FileSpecificationFilterContract final : public XmlBasedContract,
                                              public IFilterContract,
                                              public SubFilterLists {
 public:
  static constexpr std::string_view kTypeName = "FileSpecificationFilterContract";
  static constexpr std::string_view kRootPath = "/FileSpecificationFilterContract/";
  static constexpr std::string_view kClientGuid = "{2936AA58-0006-4950-B615-89DFBC38C1A2}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }
  bool doesFilterApply(QELProcInfo& procInfo, bool toParentProcess) const override;

  // Bits of DriveTypes; 0 leaves drive types out.
  enum DriveType : std::int64_t {
    removable = 4,
    fixed = 8,
    network = 16,
    cdrom = 32,
    removableAlso = 64,
  };

  std::int64_t DriveTypes = 0;
  std::optional<std::string> FilePath;
  std::optional<std::string> FileSpec;
  bool IncludeHidden = false;
  bool IncludeReparse = false;
  bool IncludeSubdirectories = false;
  bool IncludeSystem = false;
  bool IncludeSystemReparse = false;
};

}  // namespace qel
