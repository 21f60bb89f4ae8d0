/*
 * Turns up to three header tests from an item's XML into numbers and checks files against them.
 * make() fills the contract, where a test value of 0 switches that test off, and stops at the
 * first list tagged with the wrong GUID. filterApplies() settles folders and other non-regular
 * files before it reads a header, then runs the CPU type, file type and flags tests in that order;
 * the first mismatch among the two type tests ends the check, and the flags test gives the final
 * answer.
 */
#include "base/contracts/filters/MachOHeaderFilterContract.h"

#include <limits>
#include <string>
#include <vector>

#include "base/config/log/LogCategories.h"
#include "base/config/util/FileQueries.h"
#include "base/contracts/model/ContractReader.h"
#include "base/contracts/model/ContractValues.h"

namespace zv {

namespace {

// Text that cannot be parsed becomes 0, which filterApplies() takes as "no test" for a test value,
// so a bad number does not fail make().
std::int64_t decimal(const std::string& text) { return parseDecimalInteger(text).value_or(0); }

// The entries of a property after its resource-type GUID; none when the list has another length
// or its first entry is no GUID (the property then tests nothing).
struct Property {
  std::vector<std::string> entries;
  std::optional<Uuid> resourceType;
};

// The length counts the GUID: 2 for a GUID and a value, 4 for the flags. On a mismatch the
// returned entries are empty, so callers check resourceType before they index them.
Property property(const ContractReader& reader, std::string_view element, size_t length) {
  auto entries = reader.arrayValue(element);
  if (entries.size() != length) return {};
  // The callers pass lengths of 2 or 4, so front() exists here. It has to be parsed before the
  // next line moves the list away.
  auto resourceType = Uuid::parse(entries.front());
  return {std::move(entries), resourceType};
}

}  // namespace

MachOHeaderFilterContract::MachOHeaderFilterContract(BaseProperties base)
    : ContractOf(std::move(base)), logger_(commonLogger(LogCategory::machOHeaderFilter)) {}

std::expected<MachOHeaderFilterContract, XmlBasedContractError> MachOHeaderFilterContract::make(
    const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  // Created before the other properties are read because the errors below are logged through its
  // logger_.
  MachOHeaderFilterContract contract(std::move(*base));

  const auto cpu = property(reader, "CpuType", 2);
  if (cpu.resourceType) {
    if (*cpu.resourceType != uuidLiteral(kCpuTypeResourceId)) {
      contract.logger_.error("Invalid resource type for Mach-O CPU Type: {}",
                             cpu.resourceType->uuidString());
      return std::unexpected(XmlBasedContractError::invalidProperty("CpuType"));
    }
    contract.cpuTypeTestValue_ = decimal(cpu.entries[1]);
  }

  const auto fileType = property(reader, "FileType", 2);
  if (fileType.resourceType) {
    if (*fileType.resourceType != uuidLiteral(kFileTypeResourceId)) {
      contract.logger_.error("Invalid resource type for Mach-O File Type: {}",
                             fileType.resourceType->uuidString());
      return std::unexpected(XmlBasedContractError::invalidProperty("FileType"));
    }
    contract.fileTypeTestValue_ = decimal(fileType.entries[1]);
  }

  const auto flags = property(reader, "Flags", 4);
  if (flags.resourceType) {
    if (*flags.resourceType != uuidLiteral(kFlagsResourceId)) {
      contract.logger_.error("Invalid resource type for Mach-O Flags: {}",
                             flags.resourceType->uuidString());
      return std::unexpected(XmlBasedContractError::invalidProperty("Flags"));
    }
    contract.flagsTestValue_ = decimal(flags.entries[1]);
    // After the GUID come the expected value, this comparison flag and the mask. Only the exact
    // text "true" asks for equality; "True" or "1" asks for inequality.
    contract.flagsCompareEquals_ = flags.entries[2] == "true";
    contract.flagsCompareValue_ = decimal(flags.entries[3]);
  }
  return contract;
}

std::optional<MachHeader> MachOHeaderFilterContract::header(
    const std::filesystem::path& path) const {
  if (!FileQueries::checkFileExists(path)) {
    logger_.error("Could not read Mach header for \"{}\" because the file does not exist.",
                  path.string());
    return std::nullopt;
  }
  auto header = MachHeader::read(path);
  if (!header) {
    logger_.error("Error reading Mach header for \"{}\": {}", path.string(),
                  header.error().description());
    return std::nullopt;
  }
  return *header;
}

bool MachOHeaderFilterContract::cpuTypeMatches(const MachHeader& header) const {
  // A value that no 32-bit CPU type word can hold names no processor.
  if (cpuTypeTestValue_ < std::numeric_limits<std::int32_t>::min() ||
      cpuTypeTestValue_ > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  // Signed and unsigned spellings of the same word meet here: -1 and 4294967295 both become
  // 0xFFFFFFFF.
  const auto word = static_cast<std::uint32_t>(cpuTypeTestValue_);
  return MachHeader::CPUType(static_cast<std::int32_t>(word)) == header.cpuType();
}

bool MachOHeaderFilterContract::filterApplies(const std::filesystem::path& path) const {
  if (FileQueries::isDirectory(path)) {
    logger_.debug("Path '{}' is a directory. Skipping.", path.string());
    return true;
  }
  // Has to follow the folder test, since a folder is not a regular file and would be refused here.
  if (!FileQueries::isRegularFile(path)) {
    logger_.debug("File '{}' is not a regular file and thus won't be processed.", path.string());
    return false;
  }
  const auto found = header(path);
  if (!found) {
    logger_.debug("Unable to get Mach header for '{}'.", path.string());
    return false;
  }
  if (cpuTypeTestValue_ != 0) {
    logger_.debug("Matching CpuType {} and test value {}.", found->cpuType().rawValue,
                  cpuTypeTestValue_);
    if (!cpuTypeMatches(*found)) return false;
  }
  if (fileTypeTestValue_ != 0) {
    const auto fileType = static_cast<std::uint32_t>(found->fileType());
    logger_.debug("Matching FileType {} and test value {}.", fileType, fileTypeTestValue_);
    // Compared in 64 bits, so a test value that is negative or too large for 32 bits matches no
    // file instead of wrapping round to a real type.
    if (static_cast<std::int64_t>(fileType) != fileTypeTestValue_) return false;
  }
  if (flagsTestValue_ == 0) return true;
  const auto flags = found->flags().rawValue;
  logger_.debug("Matching Flags 0x{:x} and test value 0x{:x} using mask value 0x{:x}.", flags,
                flagsTestValue_, flagsCompareValue_);
  // The mask selects the bits to compare, and the flag says whether they must equal the test
  // value. With mask 5 and test value 4, flags 0x84 give 4 and pass when equality is wanted; flags
  // 0x85 give 5 and pass only when it is not.
  return ((flags & flagsCompareValue_) == flagsTestValue_) == flagsCompareEquals_;
}

}  // namespace zv
