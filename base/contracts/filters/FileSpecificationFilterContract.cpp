/*
 * Matches paths by folder, by file name and by sub-filters. make() does the costly work once,
 * canonicalising the folder, resolving sub-filter ids and compiling expressions, and later calls
 * only read that state. filterApplies() trims the path and sends folders to folderTest() and files
 * to fileTest(), both of which can lead to directoryCheck(). Sub-filters are consulted only after
 * this primary test passes, and one of them may itself be a file specification filter.
 */
#include "base/contracts/filters/FileSpecificationFilterContract.h"

#include "base/config/util/FileQueries.h"
#include "base/config/util/StringHelpers.h"
#include "base/contracts/model/ContractLoggers.h"
#include "base/contracts/model/ContractReader.h"

namespace zv {

namespace {

namespace fs = std::filesystem;

bool endsWithSeparator(std::string_view text) {
  return !text.empty() && (text.back() == '/' || text.back() == '\\');
}

// A path's last component and the path without it, as file URLs split them.
std::string trimmedPath(const fs::path& path) {
  // The loop below stops at one character so that "/" survives, while "/Apps//" becomes "/Apps".
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string lastComponent(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Never returns an empty text: "/Apps/a.dmg" gives "/Apps", "/a.dmg" gives "/" and a bare "a.dmg"
// gives ".".
std::string removingLastComponent(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The search resumes after the inserted text. Replacing "." with "\." would otherwise find its own
// dot again and never end. `from` must not be empty, since an empty text is found at every
// position.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// "*.dmg" becomes "^.*\.dmg$". Only the three wildcard characters are translated, as the
// server's specifications expect; the pattern is compiled so that "." matches line terminators
// too, so that no name hides from a wildcard behind a line break (ICU then takes a CR LF pair as
// one character). It is searched for in the name like any expression: "$" also holds before a
// line terminator that ends the name.
std::string wildcardPattern(std::string_view piece) {
  std::string pattern(piece);
  // Dots have to be escaped first, because the next two steps insert dots that must stay
  // wildcards. "a?.*" becomes "a?\.*", then "a?\..*", then "a.\..*".
  replaceAll(pattern, ".", "\\.");
  replaceAll(pattern, "*", ".*");
  replaceAll(pattern, "?", ".");
  return "^" + pattern + "$";
}

std::string canonicalFolder(const std::string& filePath) {
  // An empty text, a regular expression and "%" do not name one folder, so they bypass path
  // handling, which would alter them.
  if (filePath.empty() || filePath.front() == '(' || filePath == "%") return filePath;
  const auto trimmed = withoutFinalPathSeparator(filePath);
  // The root folder is "/" itself: without its separator it would be no path at all.
  if (trimmed.empty()) return "/";
  // A relative folder is resolved against the working directory at load time; a later change of
  // directory does not affect the filter.
  const auto folder = fs::absolute(fs::path(trimmed)).string();
  const auto canonical = FileQueries::canonicalPath(folder);
  return endsWithSeparator(filePath) ? withFinalPathSeparator(canonical)
                                     : withoutFinalPathSeparator(canonical);
}

}  // namespace

// The logger is set here because make() calls resolve() and compilePattern() on the unfinished
// object, and both may log.
FileSpecificationFilterContract::FileSpecificationFilterContract(BaseProperties base)
    : ContractOf(std::move(base)), logger_(filterContractLogger()) {}

std::expected<FileSpecificationFilterContract, XmlBasedContractError>
FileSpecificationFilterContract::make(const XmlDocument& document,
                                      const ClientItemIdResolver& resolver) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  FileSpecificationFilterContract contract(std::move(*base));
  contract.driveTypes_ = DriveTypes{reader.integerValue("DriveTypes")};
  contract.filePath_ = withFinalPathSeparator(reader.textOrEmpty("FilePath"));
  contract.fileSpec_ = reader.textOrEmpty("FileSpec");
  contract.includeHidden_ = reader.booleanValue("IncludeHidden");
  contract.includeReparse_ = reader.booleanValue("IncludeReparse");
  contract.includeSubdirectories_ = reader.booleanValue("IncludeSubdirectories");
  contract.includeSystem_ = reader.booleanValue("IncludeSystem");
  contract.includeSystemReparse_ = reader.booleanValue("IncludeSystemReparse");
  // This spelling is the key looked up in the document, so changing it to match the member name
  // would read a different element.
  contract.mandatoryFilterIds_ = reader.uuidArray("ManditoryFilterIds");
  contract.excludeFilterIds_ = reader.uuidArray("ExcludeFilterIds");
  contract.includeFilterIds_ = reader.uuidArray("IncludeFilterIds");
  // The steps from here on use the texts and id lists filled above; moved ahead of them, they
  // would silently work on empty values.
  contract.canonicalFilePath_ = canonicalFolder(contract.filePath_);
  contract.mandatoryFilters_ =
      contract.resolve(contract.mandatoryFilterIds_, "Mandatory", resolver);
  contract.excludeFilters_ = contract.resolve(contract.excludeFilterIds_, "Exclude", resolver);
  contract.includeFilters_ = contract.resolve(contract.includeFilterIds_, "Include", resolver);
  contract.filePathRegex_ = contract.compilePattern(contract.filePath_, "file path");
  contract.fileSpecRegex_ = contract.compilePattern(contract.fileSpec_, "file spec");
  const auto& spec = contract.fileSpec_;
  // Without a further ";" the end is clamped to the size, and start then passes it and ends the
  // loop. "*.dmg;;.pkg" gives "*.dmg" and ".pkg"; the empty middle piece is dropped. A pattern
  // that fails to compile does not fail make(): its error is stored with the piece for
  // matchPiece() to report.
  for (size_t start = 0; start <= spec.size();) {
    const auto end = std::min(spec.find(';', start), spec.size());
    const auto piece = spec.substr(start, end - start);
    start = end + 1;
    if (!piece.empty())
      contract.fileSpecPieces_.push_back(
          {piece, ServerRegex::compile(wildcardPattern(piece),
                                       {.caseInsensitive = true, .dotAll = true})});
  }
  return contract;
}

// Keeps the order of the ids, but skipped ones leave no gap, so the result can be shorter than the
// id list and must not be paired with it by index.
FileSpecificationFilterContract::Filters FileSpecificationFilterContract::resolve(
    const std::vector<Uuid>& ids, std::string_view label,
    const ClientItemIdResolver& resolver) const {
  Filters filters;
  for (const auto& id : ids) {
    const auto contract = resolver.resolve(id);
    if (!contract) {
      logger_.error("{} filter id {} could not be resolved using '{}'", label, id.uuidString(),
                    resolver.typeName());
      continue;
    }
    // The cast shares ownership with the resolved contract, so the filter stays alive as long as
    // this list; it gives null for other contract types.
    auto filter = std::dynamic_pointer_cast<const FilterContract>(contract);
    if (!filter) {
      logger_.error("{} filter id {} could not be resolved as a FileFilterContract", label,
                    id.uuidString());
      continue;
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

// An empty result means either that the text is not an expression or that it failed to compile; in
// both cases the callers fall back to plain comparison.
std::optional<ServerRegex> FileSpecificationFilterContract::compilePattern(
    const std::string& text, std::string_view label) const {
  if (text.empty() || text.front() != '(') return std::nullopt;
  auto regex = ServerRegex::compile(text, {.caseInsensitive = true});
  if (!regex) {
    logger_.error(
        "Filter '{}' contains a {} '{}' that could not be interpreted as a regular expression: {}",
        name(), label, text, regex.error());
    return std::nullopt;
  }
  return std::move(*regex);
}

bool FileSpecificationFilterContract::regexFinds(const ServerRegex& regex,
                                                 const std::string& text) const {
  const auto found = regex.findsMatch(text);
  if (!found) {
    logger_.error("Filter '{}' could not match its regular expression '{}' against '{}': {}",
                  name(), regex.pattern(), text, found.error().description);
    // A matching error counts as no match, so callers need not tell the two apart.
    return false;
  }
  return *found;
}

bool FileSpecificationFilterContract::filterApplies(const fs::path& path) const {
  return filterApplies(path, FileQueries::isDirectory(path));
}

bool FileSpecificationFilterContract::filterApplies(const fs::path& path, bool isDirectory) const {
  const auto text = trimmedPath(path);
  const bool primary = isDirectory ? folderTest(text) : fileTest(text);
  // Sub-filters receive the path as given, not the trimmed text.
  if (primary && subFiltersPass(path)) {
    logger_.debug("MATCH: File spec {} matches path {}", itemId().uuidString(), text);
    return true;
  }
  // Affects the log only; the answer is false with or without this message.
  if (!primary && mandatoryFilterIds_.empty() && includeFilterIds_.empty() &&
      excludeFilterIds_.empty()) {
    logger_.debug("NOMATCH: File spec {} filter has no subfilters to match on.",
                  itemId().uuidString());
  }
  logger_.debug("NOMATCH: File spec {} does not match path {}", itemId().uuidString(), text);
  return false;
}

// Judges the folder itself, not its parent, and ignores the file specification.
bool FileSpecificationFilterContract::folderTest(const std::string& path) const {
  if (filePath_.empty()) {
    logger_.debug("Path filter is empty. Navigating path '{}'.", path);
    return true;
  }
  if (filePath_ == "%") {
    logger_.debug("Hit filter '{}' at path '{}' due to wildcard spec.", name(), path);
    return true;
  }
  return directoryCheck(path);
}

bool FileSpecificationFilterContract::fileTest(const std::string& path) const {
  if (fileSpec_.empty()) {
    logger_.debug("File spec filter is empty. Scanning '{}'.", path);
    return true;
  }
  // A file is judged by the folder that contains it: for "/Apps/a.dmg" the check gets "/Apps".
  if (!filePath_.empty() && !directoryCheck(removingLastComponent(path))) return false;
  const auto name = lastComponent(path);
  // A compiled expression decides alone; the pieces are then not tried.
  if (fileSpecRegex_) return regexFinds(*fileSpecRegex_, name);

  // Pieces are tried in document order, and the first match or unusable piece ends the search.
  for (const auto& piece : fileSpecPieces_) {
    switch (matchPiece(piece, name, path)) {
      case PieceResult::Match:
        return true;
      case PieceResult::Unusable:
        return false;
      case PieceResult::NoMatch:
        break;
    }
  }
  return false;
}

FileSpecificationFilterContract::PieceResult FileSpecificationFilterContract::matchPiece(
    const FileSpecPiece& piece, const std::string& name, const std::string& path) const {
  // front() relies on make() having dropped empty pieces. With a dot in both places the piece is a
  // suffix, so ".dmg" accepts "Tool.dmg". This first test is case-sensitive; "tool.dmg" still
  // accepts "Tool.DMG" through the case-insensitive wildcard pattern below.
  const bool extensionPiece = name.find('.') != std::string::npos && piece.text.front() == '.';
  if (extensionPiece ? name.ends_with(piece.text) : name == piece.text) {
    logger_.debug("MATCH: Filename {} ~= {}", fileSpec_, name);
    return PieceResult::Match;
  }
  // Reached only when the literal test failed, so a piece without a usable pattern can still match
  // by exact text. The message needs this->name() because the parameter hides the method.
  if (!piece.wildcard) {
    logger_.error(
        "Skipping filter '{}' because an error occurred converting the file specification '{}' "
        "to a regular expression ({}).",
        this->name(), piece.text, piece.wildcard.error());
    return PieceResult::Unusable;
  }
  if (!regexFinds(*piece.wildcard, name)) return PieceResult::NoMatch;
  logger_.debug("Include file '{}' because it matched file specification '{}'.", path, piece.text);
  return PieceResult::Match;
}

bool FileSpecificationFilterContract::directoryCheck(const std::string& folder) const {
  // "%" is any folder for files too, as it is for folders.
  if (filePath_ == "%") return true;
  // Both sides end in a separator so that a prefix match stops at a folder boundary: "/Apps/" is a
  // prefix of "/Apps/Sub/" but not of "/Apps2/". Only the filter's side was canonicalised, so
  // callers should pass folders in canonical form.
  const auto folderText = withFinalPathSeparator(folder);
  const auto filterFolder = withFinalPathSeparator(canonicalFilePath_);
  // The expression replaces the folder comparison entirely, and includeSubdirectories_ has no say
  // in it.
  if (filePathRegex_) {
    if (regexFinds(*filePathRegex_, folderText)) return true;
    logger_.debug("Excluding file '{}' because it didn't match regular expression file filter {}",
                  folderText, name());
    return false;
  }
  if (includeSubdirectories_) {
    if (folderText.starts_with(filterFolder)) return true;
    logger_.debug("Excluding file '{}' because of subdirectory mismatch {}", folderText, filePath_);
    return false;
  }
  if (folderText == filterFolder) return true;
  logger_.debug("Excluding file '{}' because it didn't match file spec {}", folderText, filePath_);
  return false;
}

// Passes when all mandatory filters apply, at least one include filter applies if there are any,
// and no exclude filter applies. Empty lists impose nothing.
bool FileSpecificationFilterContract::subFiltersPass(const fs::path& path) const {
  for (const auto& filter : mandatoryFilters_) {
    if (!filter->filterApplies(path)) {
      logger_.debug("NOMATCH: File spec mandatory filters do not match");
      return false;
    }
  }
  if (!includeFilters_.empty()) {
    bool anyApplies = false;
    for (const auto& filter : includeFilters_) {
      if (filter->filterApplies(path)) {
        anyApplies = true;
        break;
      }
    }
    if (!anyApplies) {
      logger_.debug("NOMATCH: File spec include filters do not match");
      return false;
    }
  }
  for (const auto& filter : excludeFilters_) {
    if (filter->filterApplies(path)) return false;
  }
  return true;
}

}  // namespace zv
