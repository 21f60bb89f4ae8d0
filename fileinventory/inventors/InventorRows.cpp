/*
 * Writes the rows that the inventors report, each under the data class it belongs to. The
 * functions share no state: each call adds a new row to the resource and fills its numbered
 * columns, so calling one twice gives two rows. Raw bytes and signatures go into a CDATA child as
 * Base64, while short values become attributes.
 */
#include "fileinventory/inventors/InventorRows.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "base/config/util/Base64.h"
#include "base/config/util/FileQueries.h"
#include "fileinventory/FileInventoryLog.h"
#include "fileinventory/events/FileInventoryCatalogue.h"
#include "fileinventory/inventors/StoredFile.h"

namespace zv::fileinventory::InventorRows {
namespace {

// The position in this list decides the column: index i becomes "c" followed by i + 1, so
// "CFBundleVersion" at index 3 is c4. Reordering or inserting a key changes what the later columns
// mean.
constexpr std::array<std::string_view, 11> kPropertyListKeys = {
    "CFBundleIdentifier",         "CFBundleName",
    "CFBundleDisplayName",        "CFBundleVersion",
    "CFBundleShortVersionString", "CFBundlePackageType",
    "CFBundleDevelopmentRegion",  "CFBundleExecutable",
    "LSMinimumSystemVersion",     "LSApplicationCategoryType",
    "NSHumanReadableCopyright"};

ResourceDataClassRow addRow(ResourceInventory& resource, const DataClass& dataClass) {
  return resource.resourceData().dataClasses()[dataClass].addRow();
}

// Up to `bytes.size()` bytes from the start of the file; the count read.
std::expected<std::size_t, std::string> readStart(const std::filesystem::path& file,
                                                  std::span<char> bytes) {
  auto fd = StoredFile::open(file);
  if (!fd) return std::unexpected(fd.error().message());
  std::size_t done = 0;
  // pread may return fewer bytes than asked, so the loop goes on until the buffer is full or the
  // file ends. A 6-byte file gives 6, then 0, and the result is 6.
  while (done < bytes.size()) {
    const ssize_t got =
        ::pread(fd->get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  // An empty file counts as an error, so the caller logs it and adds no row with empty content.
  if (done == 0) return std::unexpected(std::string("The file is empty; nothing could be read."));
  return done;
}

}  // namespace

void addMachOHeader(ResourceInventory& resource, const MachHeader& header) {
  auto row = addRow(resource, FileInventoryDataClass::machOHeader()).element();
  row.setAttribute("c1", std::to_string(header.magic()));
  row.setAttribute("c2", std::to_string(header.cpuType().rawValue));
  row.setAttribute("c3", std::to_string(header.cpuSubtype().rawValue));
  row.setAttribute("c4", std::to_string(static_cast<std::uint32_t>(header.fileType())));
  row.setAttribute("c5", std::to_string(header.numberOfCommands()));
  row.setAttribute("c6", std::to_string(header.sizeOfCommands()));
  row.setAttribute("c7", std::to_string(header.flags().rawValue));
}

void addRawFileHeader(ResourceInventory& resource, const std::filesystem::path& file) {
  if (!FileQueries::checkFileExists(file)) return;
  std::array<char, kRawFileHeaderBytes> bytes{};
  const auto read = readStart(file, bytes);
  if (!read) {
    fileInventoryLogger(LogCategory::resourceInventory)
        .error("Error reading raw file header from {}: {}", file.string(), read.error());
    return;
  }
  // The row is added only after the read succeeded; adding it earlier would leave an empty row
  // behind on failure.
  auto row = addRow(resource, FileInventoryDataClass::rawFileHeader()).element();
  // Only the bytes read are encoded, not the zero filling behind them in a short file.
  row.appendElement("c1").appendCData(base64Encode(std::string_view(bytes.data(), *read)));
}

void addPropertyList(ResourceInventory& resource, const platform::PlistValue::Dictionary& plist) {
  auto row = addRow(resource, FileInventoryDataClass::infoPList()).element();
  for (std::size_t i = 0; i < kPropertyListKeys.size(); ++i) {
    const auto found = plist.find(std::string(kPropertyListKeys[i]));
    if (found == plist.end()) continue;
    if (const auto* text = found->second.as<std::string>())
      row.setAttribute("c" + std::to_string(i + 1), *text);
  }
}

void addDigitalSignature(ResourceInventory& resource, std::span<const std::uint8_t> signature,
                         bool valid) {
  auto row = addRow(resource, FileInventoryDataClass::rawDigitalSignature()).element();
  // An empty signature still gets its "c1" child, with nothing in it.
  row.appendElement("c1").appendCData(base64Encode(signature));
  row.setAttribute("c2", valid ? "1" : "0");
}

}  // namespace zv::fileinventory::InventorRows
