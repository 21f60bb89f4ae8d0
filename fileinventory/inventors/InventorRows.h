#pragma once

#include <filesystem>
#include <span>

#include "base/security/MachHeader.h"
#include "base/server/events/ResourceInventory.h"
#include "platform/plist/PropertyList.h"

// The rows the inventors write under a file's resource.
namespace zv::fileinventory::InventorRows {

// The first bytes of a file are at most this many.
inline constexpr std::size_t kRawFileHeaderBytes = 256;

// One Mach-O header row: c1 magic, c2 CPU type, c3 subtype, c4 file type, c5 number of load
// commands, c6 their size, c7 flags, each in decimal.
void addMachOHeader(ResourceInventory& resource, const MachHeader& header);
// One row of the file's first bytes (Base64 in a CDATA child "c1"), read from the file opened
// as StoredFile does. Nothing for a file that is gone; for one that cannot be opened or read,
// or is empty, an error line and no row.
void addRawFileHeader(ResourceInventory& resource, const std::filesystem::path& file);
// One information property list row, even when it holds none of the keys: c1 to c11 are the
// text values of "CFBundleIdentifier", "CFBundleName", "CFBundleDisplayName",
// "CFBundleVersion", "CFBundleShortVersionString", "CFBundlePackageType",
// "CFBundleDevelopmentRegion", "CFBundleExecutable", "LSMinimumSystemVersion",
// "LSApplicationCategoryType" and "NSHumanReadableCopyright"; a key that is missing or holds no
// text leaves its column out.
void addPropertyList(ResourceInventory& resource, const platform::PlistValue::Dictionary& plist);
// One signature row: the signature's bytes (Base64 in a CDATA child "c1"), c2 "1" when it was
// found valid, else "0".
void addDigitalSignature(ResourceInventory& resource, std::span<const std::uint8_t> signature,
                         bool valid);

}  // namespace zv::fileinventory::InventorRows
