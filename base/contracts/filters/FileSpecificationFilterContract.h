#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/contracts/filters/DriveTypes.h"
#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/FilterContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/contracts/regex/ServerRegex.h"
#include "base/xml/XmlDocument.h"
#include "platform/log/Logger.h"

namespace zv {

// Decides whether a file or folder lies in the folder the filter names and carries a name its
// file specification accepts, and whether its mandatory, include and exclude sub-filters agree.
// The file inventory daemon asks it, for each folder it walks, whether to go in and, for each
// file, whether to take it.
//
// A folder path or file specification that begins with "(" is a regular expression (ICU syntax,
// case-insensitive, matched anywhere); otherwise the folder is compared with the canonical form
// of the filter's folder and the file name with ";"-separated pieces that are exact names,
// extensions (".dmg") or wildcards, whose "*" and "?" match any characters of a name, line breaks
// included, between "^" and "$". The folder path "%" stands for any folder.
class FileSpecificationFilterContract final
    : public ContractOf<FileSpecificationFilterContract, FilterContract> {
 public:
  using Filters = std::vector<std::shared_ptr<const FilterContract>>;

  static constexpr std::string_view kTypeName = "FileSpecificationFilterContract";
  static constexpr std::string_view kClientId = "2936AA58-0006-4950-B615-89DFBC38C1A2";

  // Resolves the sub-filter ids once, here, through the resolver; ids that resolve to nothing or
  // to a contract that is not a filter are logged and left out.
  static std::expected<FileSpecificationFilterContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

  bool filterApplies(const std::filesystem::path& path) const override;
  // The same for a path whose kind the caller has just looked at (a scan, for every file).
  bool filterApplies(const std::filesystem::path& path, bool isDirectory) const;

  DriveTypes driveTypes() const { return driveTypes_; }
  const std::string& filePath() const { return filePath_; }
  const std::string& fileSpec() const { return fileSpec_; }
  bool includeHidden() const { return includeHidden_; }
  bool includeReparse() const { return includeReparse_; }
  bool includeSubdirectories() const { return includeSubdirectories_; }
  bool includeSystem() const { return includeSystem_; }
  bool includeSystemReparse() const { return includeSystemReparse_; }
  const std::vector<Uuid>& mandatoryFilterIds() const { return mandatoryFilterIds_; }
  const std::vector<Uuid>& excludeFilterIds() const { return excludeFilterIds_; }
  const std::vector<Uuid>& includeFilterIds() const { return includeFilterIds_; }
  const Filters& mandatoryFilters() const { return mandatoryFilters_; }
  const Filters& excludeFilters() const { return excludeFilters_; }
  const Filters& includeFilters() const { return includeFilters_; }
  const std::string& canonicalFilePath() const { return canonicalFilePath_; }
  const std::optional<ServerRegex>& filePathRegex() const { return filePathRegex_; }
  const std::optional<ServerRegex>& fileSpecRegex() const { return fileSpecRegex_; }

 private:
  explicit FileSpecificationFilterContract(BaseProperties base);

  Filters resolve(const std::vector<Uuid>& ids, std::string_view label,
                  const ClientItemIdResolver& resolver) const;
  std::optional<ServerRegex> compilePattern(const std::string& text, std::string_view label) const;
  // A match anywhere in the text; a failed match is logged.
  bool regexFinds(const ServerRegex& regex, const std::string& text) const;

  bool folderTest(const std::string& path) const;
  bool fileTest(const std::string& path) const;
  bool directoryCheck(const std::string& folder) const;
  // One ";"-separated piece of the file specification, its wildcard pattern compiled once: a
  // scan asks the filter about every file it meets.
  struct FileSpecPiece {
    std::string text;
    std::expected<ServerRegex, std::string> wildcard;
  };
  enum class PieceResult { Match, NoMatch, Unusable };
  PieceResult matchPiece(const FileSpecPiece& piece, const std::string& name,
                         const std::string& path) const;
  bool subFiltersPass(const std::filesystem::path& path) const;

  DriveTypes driveTypes_;
  std::string filePath_;
  std::string fileSpec_;
  bool includeHidden_ = false;
  bool includeReparse_ = false;
  bool includeSubdirectories_ = false;
  bool includeSystem_ = false;
  bool includeSystemReparse_ = false;
  std::vector<Uuid> mandatoryFilterIds_;
  std::vector<Uuid> excludeFilterIds_;
  std::vector<Uuid> includeFilterIds_;
  Filters mandatoryFilters_;
  Filters excludeFilters_;
  Filters includeFilters_;
  std::string canonicalFilePath_;
  std::optional<ServerRegex> filePathRegex_;
  std::optional<ServerRegex> fileSpecRegex_;
  std::vector<FileSpecPiece> fileSpecPieces_;
  platform::Logger logger_;
};

}  // namespace zv
