#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/config/util/Uuid.h"
#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/FilterContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/security/MachHeader.h"
#include "base/xml/XmlDocument.h"
#include "platform/log/Logger.h"

namespace zv {

// Accepts a Mach-O file whose header (the first slice's, for a universal file) carries a CPU
// type, a file type and a pattern of header flags; a test value of 0 tests nothing. Folders
// always pass, so a walk is never stopped by it; other files that are not Mach-O never do.
//
// Each property is a list whose first entry is a fixed resource-type GUID; one naming another
// resource type fails construction, a malformed one tests nothing.
class MachOHeaderFilterContract final
    : public ContractOf<MachOHeaderFilterContract, FilterContract> {
 public:
  static constexpr std::string_view kTypeName = "MachOHeaderFilterContract";
  static constexpr std::string_view kClientId = "E0AC0087-0082-40F2-9B46-A5A1838B2EF0";
  static constexpr std::string_view kCpuTypeResourceId = "58074935-30c3-4715-b9a7-49025540eb53";
  static constexpr std::string_view kFileTypeResourceId = "f298c7c2-505b-4c69-8cad-4f7ad8054f58";
  static constexpr std::string_view kFlagsResourceId = "4dc6b852-1f3c-4b09-ad03-c3bedf18b666";

  static std::expected<MachOHeaderFilterContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

  bool filterApplies(const std::filesystem::path& path) const override;

  // As written by the server. The header reader drops the top eight bits of a CPU type (the
  // 64-bit ABI bit), so the test value is compared the same way: 16777228 and 12 both mean arm64.
  std::int64_t cpuTypeTestValue() const { return cpuTypeTestValue_; }
  std::int64_t fileTypeTestValue() const { return fileTypeTestValue_; }
  std::int64_t flagsTestValue() const { return flagsTestValue_; }
  bool flagsCompareEquals() const { return flagsCompareEquals_; }
  std::int64_t flagsCompareValue() const { return flagsCompareValue_; }

 private:
  explicit MachOHeaderFilterContract(BaseProperties base);

  std::optional<MachHeader> header(const std::filesystem::path& path) const;
  bool cpuTypeMatches(const MachHeader& header) const;

  std::int64_t cpuTypeTestValue_ = 0;
  std::int64_t fileTypeTestValue_ = 0;
  std::int64_t flagsTestValue_ = 0;
  bool flagsCompareEquals_ = false;
  std::int64_t flagsCompareValue_ = 0;
  platform::Logger logger_;
};

}  // namespace zv
