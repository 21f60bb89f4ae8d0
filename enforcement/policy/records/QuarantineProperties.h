#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/PropertyList.h"

namespace qel {

// The quarantine and download-origin facts of a file, from its extended attributes. Linux has
// no quarantine service: a downloading program that marks its files writes the attribute
// "user.com.apple.quarantine" as "flags;hex time;agent;event id", and desktop programs record
// where a file came from in "user.xdg.origin.url" and "user.xdg.referrer.url".
namespace quarantine {

inline constexpr std::string_view kAttribute = "user.com.apple.quarantine";
inline constexpr std::string_view kOriginAttribute = "user.xdg.origin.url";
inline constexpr std::string_view kReferrerAttribute = "user.xdg.referrer.url";
// The owner's quarantine-events database, below the owner's home folder.
inline constexpr std::string_view kEventsDatabase =
    "Library/Preferences/com.apple.LaunchServices.QuarantineEventsV2";

// The properties the attribute text says: "LSQuarantineAgentName", "LSQuarantineTimeStamp"
// (a date), "LSQuarantineEventIdentifier" (when not empty), and
// "LSQuarantineIsOwnedByCurrentUser" when `ownedByCurrentUser`. Nothing for text that is not
// of that form.
std::optional<platform::PlistValue::Dictionary> parseAttribute(std::string_view text,
                                                               bool ownedByCurrentUser);

// The event row of that identifier in the database below `home`, read by the users'-folder
// rule (no links, a regular file, a size cap) and queried with the identifier bound: the
// properties completed with the row's agent bundle identifier, data and origin URLs and time
// stamp. Nothing without a row or a readable database.
std::optional<platform::PlistValue::Dictionary> completeFromEvents(
    const std::filesystem::path& home, const std::string& eventIdentifier,
    platform::PlistValue::Dictionary properties);

// The value of an extended attribute of an open file, or nothing.
std::optional<std::string> attribute(int fd, std::string_view name);

}  // namespace quarantine
}  // namespace qel
