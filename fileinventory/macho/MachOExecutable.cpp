/*
 * Reads Mach-O executables one architecture at a time and takes the signature and property list
 * out of a slice. Opening looks for a fat header, finds the offset of the wanted CPU type and
 * parses the image there; allSlices repeats this for each supported type and logs the ones it
 * leaves out. A resulting object owns its image, through which the later reads go. The validity
 * check differs from them: it judges the whole file, not the single slice.
 */
#include "fileinventory/macho/MachOExecutable.h"

#include <fcntl.h>

#include <cerrno>

#include "base/config/identity/DirectoryRecords.h"
#include "base/security/codesign/StaticCode.h"
#include "base/security/macho/EmbeddedInfoPlist.h"
#include "base/security/macho/EmbeddedSignature.h"
#include "base/security/macho/MachOFatHeader.h"
#include "base/security/macho/MachSuperBlob.h"
#include "platform/log/Logger.h"

namespace zv {
namespace {

const platform::Logger& machOExecutableLogger() {
  static const platform::Logger instance{"com.velmora.zv.fileinventory", "machoexecutable"};
  return instance;
}

}  // namespace

std::string MachOExecutableError::description() const {
  switch (code) {
    case Code::sliceNotFound:
      return "Couldn't find slice for architecture " + cpuType.description();
    case Code::wrongArchitecture:
      return "Executable is not expected architecture " + cpuType.description();
    case Code::reader:
      return cause ? cause->description() : std::string();
  }
  return {};
}

// allSlices walks this list in order, so it also fixes the order of slices and of the rows made
// from them.
const std::vector<MachHeader::CPUType>& MachOExecutable::supportedCpuTypes() {
  static const std::vector<MachHeader::CPUType> types{MachHeader::CPUType(7),
                                                      MachHeader::CPUType(12)};
  return types;
}

std::expected<MachOExecutable, MachOExecutableError> MachOExecutable::open(
    const std::filesystem::path& file, MachHeader::CPUType cpuType) {
  auto reader = FileReader::open(file);
  if (!reader)
    return std::unexpected(
        MachOExecutableError{MachOExecutableError::Code::reader, cpuType, reader.error()});
  return open(std::move(*reader), file, cpuType);
}

// Takes over the reader and finds the slice for one CPU type. In a fat file the architecture table
// gives the offset; otherwise the offset stays 0 and the image must itself be of that type. A
// plain file of type 12 asked for type 7 therefore ends in wrongArchitecture.
std::expected<MachOExecutable, MachOExecutableError> MachOExecutable::open(
    std::shared_ptr<FileReader> reader, const std::filesystem::path& file,
    MachHeader::CPUType cpuType) {
  const auto failed = [&](const MachOError& error) {
    return std::unexpected(
        MachOExecutableError{MachOExecutableError::Code::reader, cpuType, error});
  };
  std::uint64_t offset = 0;
  auto fat = MachOFatHeader::read(*reader);
  if (fat) {
    const auto slice = std::find_if(fat->architectures.begin(), fat->architectures.end(),
                                    [&](const auto& arch) { return arch.cpuType == cpuType; });
    if (slice == fat->architectures.end())
      return std::unexpected(
          MachOExecutableError{MachOExecutableError::Code::sliceNotFound, cpuType});
    offset = slice->offset;
  } else if (fat.error().code != MachOError::Code::invalidFatHeader) {
    // Only invalidFatHeader passes on, since it marks a file that is not fat and may still be a
    // plain image. Other errors, such as a failed read, end the attempt.
    return failed(fat.error());
  }
  // The reader is moved into the image, so the fat header has to be read before this.
  auto image = MachOImage::parse(std::move(reader), offset);
  if (!image) return failed(image.error());
  // A slice found through a fat header is not compared again.
  if (offset == 0 && image->header().cpuType() != cpuType)
    return std::unexpected(
        MachOExecutableError{MachOExecutableError::Code::wrongArchitecture, cpuType});
  return MachOExecutable(file, std::move(*image));
}

void MachOExecutable::logSkipped(const std::filesystem::path& file, MachHeader::CPUType cpuType,
                                 const MachOExecutableError& error) {
  // A plain executable has one architecture, so the other supported type fails this way in the
  // normal course; that is worth a debug line only.
  if (error.code == MachOExecutableError::Code::wrongArchitecture) {
    machOExecutableLogger().debug("The executable {} has no Mach-O header for {}; skipping",
                                  file.string(), cpuType.description());
  } else if (error.cause && error.cause->isFileError()) {
    machOExecutableLogger().debug(
        "Could not read {} image at path \"{}\" (error code {}); skipping", cpuType.description(),
        file.string(), error.cause->error);
  } else {
    machOExecutableLogger().error("Unable to retrieve {} Mach-O header for executable {}: {}",
                                  cpuType.description(), file.string(), error.description());
  }
}

// Opens the path anew for each CPU type, unlike the overload below, which stays with one file
// already open.
std::vector<MachOExecutable> MachOExecutable::allSlices(const std::filesystem::path& file) {
  std::vector<MachOExecutable> slices;
  for (const auto cpuType : supportedCpuTypes()) {
    auto executable = open(file, cpuType);
    if (executable)
      slices.push_back(std::move(*executable));
    else
      logSkipped(file, cpuType, executable.error());
  }
  return slices;
}

std::vector<MachOExecutable> MachOExecutable::allSlices(const std::shared_ptr<FileReader>& reader,
                                                        const std::filesystem::path& file) {
  std::vector<MachOExecutable> slices;
  for (const auto cpuType : supportedCpuTypes()) {
    // Each slice keeps its own position, on a descriptor of the one open file.
    platform::UniqueFd own(::fcntl(reader->descriptor(), F_DUPFD_CLOEXEC, 0));
    // A failed duplicate costs only this slice; the loop goes on with the next type.
    if (!own) {
      logSkipped(file, cpuType,
                 {MachOExecutableError::Code::reader, cpuType, MachOError::fileError(errno)});
      continue;
    }
    auto executable = open(std::make_shared<FileReader>(std::move(own)), file, cpuType);
    if (executable)
      slices.push_back(std::move(*executable));
    else
      logSkipped(file, cpuType, executable.error());
  }
  return slices;
}

// Returns nothing both for a slice without a signature command and, after an error line, for one
// that cannot be read. An ad-hoc signature is different: it returns an empty list of bytes, which
// still counts as a signature.
std::optional<MachOBytes> MachOExecutable::embeddedSignature() {
  const auto* command = image_.first<CodeSignatureCommand>();
  if (!command) return std::nullopt;
  const auto failed = [&](const MachOError& error) {
    machOExecutableLogger().error(
        "Error loading code signature from {} slice of Mach-O executable {}: {}",
        image_.header().cpuType().description(), file_.string(), error.description());
    return std::nullopt;
  };
  // Reading the signature area moves the image's position, so it is noted first and restored
  // afterwards for later reads.
  auto position = image_.offset();
  if (!position) return failed(position.error());
  auto area = command->readLinkEditData(image_, EmbeddedSignature::kMaxAreaSize);
  (void)image_.seek(*position);  // put back whether the read worked or not
  if (!area) return failed(area.error());
  // The area is moved into the parser and must not be used after this.
  auto superBlob = MachSuperBlob::parse(std::move(*area));
  if (!superBlob) return failed(superBlob.error());
  auto signature = superBlob->cmsSignature();
  if (!signature) return failed(signature.error());
  return std::move(*signature);
}

std::optional<platform::PlistValue::Dictionary> MachOExecutable::embeddedPropertyList() {
  const auto* section = findEmbeddedInfoPlist(image_);
  if (!section) return std::nullopt;
  // The size comes from the file itself, so it is checked before any bytes are read; otherwise a
  // false size could demand a huge buffer.
  if (section->size > kMaxEmbeddedInfoPlistBytes) {
    machOExecutableLogger().error(
        "Could not load data from __info_plist section of Mach-O executable {}: {}", file_.string(),
        MachOError::tooLarge("__info_plist section", static_cast<std::int64_t>(section->size),
                             section->offset)
            .description());
    return std::nullopt;
  }
  auto bytes = image_.readBytes(section->offset, static_cast<std::int64_t>(section->size), true);
  if (!bytes) {
    machOExecutableLogger().error(
        "Could not load data from __info_plist section of Mach-O executable {}: {}", file_.string(),
        bytes.error().description());
    return std::nullopt;
  }
  // The view only borrows the bytes, which therefore have to stay alive during the parse.
  auto plist = platform::parsePropertyList(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!plist) {
    machOExecutableLogger().error(
        "Error deserializing __info_plist data from Mach-O executable {}: {}", file_.string(),
        plist.error());
    return std::nullopt;
  }
  // A property list may also have an array or a plain value at its top; only a dictionary can be
  // used here.
  const auto* dictionary = plist->as<platform::PlistValue::Dictionary>();
  if (!dictionary) {
    machOExecutableLogger().error(
        "Error retrieving __info_plist data from Mach-O executable {}: property list not "
        "structured correctly",
        file_.string());
    return std::nullopt;
  }
  // The pointer leads into the local plist, so the dictionary is copied out before that is
  // destroyed.
  return *dictionary;
}

bool MachOExecutable::verifySignature() const {
  // The path names the descriptor already open, so the check sees the file the slices were read
  // from even if another file has since taken its name.
  const auto opened =
      std::filesystem::path("/proc/self/fd") / std::to_string(image_.fileReader()->descriptor());
  auto code = StaticCode::createForFile(opened, file_);
  if (!code) {
    machOExecutableLogger().error("Could not create SecStaticCodeRef for {}: ({}) {}",
                                  file_.string(), code.error(), secErrorDescription(code.error()));
    return false;
  }
  // All architectures are checked, so each slice of a universal file gets a verdict on the whole
  // file: a fault in one makes the rows of both "0". Resources are left out of the check.
  const auto status =
      code->checkValidity(StaticCode::kCheckAllArchitectures | StaticCode::kDoNotValidateResources |
                          StaticCode::kCheckNestedCode);
  // Any status other than valid counts as not valid, including a check that could not be
  // completed.
  if (status != kCodeSignValid) {
    machOExecutableLogger().info("Could not validate signature of {}: ({}) {}", file_.string(),
                                 status, secErrorDescription(status));
    return false;
  }
  return true;
}

}  // namespace zv
