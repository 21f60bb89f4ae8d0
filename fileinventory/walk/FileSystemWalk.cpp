/*
 * Drives an fts traversal and turns what it reports into calls of the visitor. Each entry passes
 * two switches: the first drops or prunes what must not be shown, the second maps the rest to a
 * Kind. The visitor's answer flows back into fts as a skip mark, which has to be set before the
 * next read, since that read is what descends.
 */
#include "fileinventory/walk/FileSystemWalk.h"

#include <fts.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace zv::fileinventory {
namespace {

struct FtsCloser {
  void operator()(FTS* fts) const { ::fts_close(fts); }
};

// Entries by name, so that a walk, and the events it makes, are the same on every machine.
int byName(const FTSENT** a, const FTSENT** b) {
  return std::strcmp((*a)->fts_name, (*b)->fts_name);
}

// A folder on another device than its parent's is a mount point.
bool isMountPoint(const FTSENT& entry) {
  // The starting folder has no parent inside the walk to compare with, so the test begins one
  // level below it.
  return entry.fts_level > FTS_ROOTLEVEL && entry.fts_parent && entry.fts_parent->fts_statp &&
         entry.fts_statp && entry.fts_statp->st_dev != entry.fts_parent->fts_statp->st_dev;
}

}  // namespace

void FileSystemWalk::walk(const std::filesystem::path& root, const Visitor& visit) const {
  std::string rootText = root.string();
  // fts_open takes a null-terminated array of writable strings, and rootText owns the characters.
  char* roots[] = {rootText.data(), nullptr};
  // Without FTS_NOCHDIR the walk would move the whole process's working folder.
  std::unique_ptr<FTS, FtsCloser> fts(::fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR, byName));
  if (!fts) return;
  while (FTSENT* entry = ::fts_read(fts.get())) {
    if (entry->fts_level == FTS_ROOTLEVEL) continue;
    const auto skip = [&] { ::fts_set(fts.get(), entry, FTS_SKIP); };
    switch (entry->fts_info) {
      // A folder comes back a second time after its contents; without this it would be visited
      // twice.
      case FTS_DP:
        continue;
      case FTS_DC:
        logger_.debug("Not entering {}: it is a folder above it again", entry->fts_path);
        skip();
        continue;
      case FTS_NS:
      case FTS_ERR:
      case FTS_DNR:
        if (entry->fts_errno == ENAMETOOLONG) {
          logger_.debug("Skipping {}: its path is longer than PATH_MAX", entry->fts_path);
          continue;
        }
        // A folder that cannot be listed still goes on to the visitor as a directory.
        if (entry->fts_info != FTS_DNR) continue;
        break;
      default:
        break;
    }
    const std::filesystem::path path(entry->fts_path);
    switch (entry->fts_info) {
      case FTS_D:
        // Checked before the visit, so a refused mount point is never shown to the visitor.
        if (isMountPoint(*entry) && !volumes_.isFixedMountPoint(path)) {
          logger_.debug("Not entering {}: no fixed volume is mounted there", entry->fts_path);
          skip();
          continue;
        }
        [[fallthrough]];
      case FTS_DNR:
        if (!visit({path, Kind::directory})) skip();
        break;
      case FTS_F:
        // The status belongs to fts and may be overwritten by the next read, so it is good only
        // during the visit.
        visit({path, Kind::regularFile, entry->fts_statp});
        break;
      case FTS_SL:
      case FTS_SLNONE:
        visit({path, Kind::symbolicLink});
        break;
      default:
        visit({path, Kind::other});
        break;
    }
  }
}

}  // namespace zv::fileinventory
