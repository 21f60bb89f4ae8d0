/*
 * Translates paths between the agent's logical locations and their Linux ones through a single
 * table. mapped serves both directions: it picks the longest entry that covers the path and puts
 * the remainder behind the other side of that entry. withLinuxLocations does the same for
 * locations inside free text, but scans characters instead of path components, so it needs its own
 * checks for where a name begins and ends. The table is constant and nothing else is kept between
 * calls.
 */
#include "platform/root/FileSystemLayout.h"

#include <cctype>
#include <iterator>
#include <optional>

namespace platform {
namespace {

// The XML signing tool is a program of the agent directory: it goes with the programs, where a
// /var mounted noexec cannot stop it.
constexpr LayoutEntry kLayout[] = {
    {"/Library/Application Support/Velmora/Agent/zvxmlsectool", "/usr/lib/velmora/zvxmlsectool",
     "the XML signing tool"},
    {"/Library/Application Support/Velmora/Agent", "/var/lib/velmora/agent",
     "the agent directory: configuration, certificates, client items, databases, event spool"},
    {"/usr/local/velmora/agent", "/usr/lib/velmora",
     "the install folder: the agent's programs, their information files and libraries"},
    {"/usr/local/velmora/quarantine", "/var/lib/velmora/quarantine", "quarantined files"},
    {"/Library/LaunchDaemons", "/var/lib/velmora/LaunchDaemons",
     "job files of the daemons and of scheduled commands"},
    {"/Library/LaunchAgents", "/var/lib/velmora/LaunchAgents", "job files of per-user programs"},
    {"/var/lib/velmora/keychains", "/var/lib/velmora/keychains", "the agent's System keychain"},
    {"/var/log/velmora", "/var/log/velmora", "the programs' logs where no journal runs"},
    {"/var/run/velmora", "/var/run/velmora", "the services' sockets (/run/velmora)"},
    {"/etc/velmora", "/etc/velmora", "settings an administrator or a test writes"},
};

// The rest of `path` after `prefix`, when `prefix` is `path` or one of its parent folders.
std::optional<std::filesystem::path> rest(const std::filesystem::path& path,
                                          std::string_view prefix) {
  // Comparing whole components keeps "/etc/velmoraX" from matching "/etc/velmora".
  const std::filesystem::path folder(prefix);
  auto inner = path.begin();
  for (const auto& part : folder) {
    if (inner == path.end() || *inner != part) return std::nullopt;
    ++inner;
  }
  std::filesystem::path remainder;
  for (; inner != path.end(); ++inner) remainder /= *inner;
  return remainder;
}

std::filesystem::path mapped(const std::filesystem::path& path, bool toLinux) {
  const auto absolute = path.is_absolute() ? path : "/" / path;
  const LayoutEntry* best = nullptr;
  std::filesystem::path remainder;
  for (const auto& entry : kLayout) {
    const auto from = toLinux ? entry.logical : entry.onLinux;
    auto left = rest(absolute, from);
    // The agent folder also covers the XML signing tool, so the longer entry must win whatever the
    // table order.
    if (left && (!best || from.size() > (toLinux ? best->logical : best->onLinux).size())) {
      best = &entry;
      remainder = std::move(*left);
    }
  }
  if (!best) return absolute;
  std::filesystem::path to(toLinux ? best->onLinux : best->logical);
  // Appending an empty path would add a final "/" to an exact match.
  if (!remainder.empty()) to /= remainder;
  // A folder written with its final "/" keeps it.
  if (!absolute.has_filename() && to.has_filename()) to += "/";
  return to;
}

// A character that may continue a file or folder name: a location that one follows or precedes
// is part of another name.
bool continuesName(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}

}  // namespace

std::span<const LayoutEntry> FileSystemLayout::entries() { return kLayout; }

std::string FileSystemLayout::withLinuxLocations(std::string_view text) {
  std::string shown;
  std::size_t copied = 0;
  for (std::size_t at = text.find('/'); at != std::string_view::npos; at = text.find('/', at)) {
    const LayoutEntry* best = nullptr;
    // A slash after a name character or another slash is in the middle of a path, so no entry is
    // tried there.
    if (at == 0 || (!continuesName(text[at - 1]) && text[at - 1] != '/'))
      for (const auto& entry : kLayout) {
        const auto end = at + entry.logical.size();
        // Entries with the same location on both sides need no replacement.
        if (entry.logical == entry.onLinux || !text.substr(at).starts_with(entry.logical) ||
            (end < text.size() && text[end] != '/' && continuesName(text[end])))
          continue;
        if (!best || entry.logical.size() > best->logical.size()) best = &entry;
      }
    if (!best) {
      // Step past this slash, or the next find would return it again.
      ++at;
      continue;
    }
    shown.append(text.substr(copied, at - copied)).append(best->onLinux);
    // In "jobs in /Library/LaunchDaemons and" the match starts at 8 and is 22 long, so the scan
    // and the next copy resume at 30, behind the replaced location.
    at += best->logical.size();
    copied = at;
  }
  // A replacement leaves copied above zero, so zero means the text is unchanged.
  if (copied == 0) return std::string(text);
  return shown.append(text.substr(copied));
}

std::filesystem::path FileSystemLayout::onLinux(const std::filesystem::path& logical) {
  return mapped(logical, true);
}

std::filesystem::path FileSystemLayout::logical(const std::filesystem::path& onLinux) {
  return mapped(onLinux, false);
}

}  // namespace platform
