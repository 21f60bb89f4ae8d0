/*
 * Pairs libarchive handles with their matching free calls through unique_ptr deleters, so early
 * returns release them.
 */
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <memory>

// Owning handles for libarchive's objects.
namespace zv::libarchive {

// Freeing an open writer also closes it, but the result is lost here; call archive_write_close
// first to see failures.
struct WriterFree {
  void operator()(archive* handle) const { archive_write_free(handle); }
};
struct ReaderFree {
  void operator()(archive* handle) const { archive_read_free(handle); }
};
struct EntryFree {
  void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

using WriterPtr = std::unique_ptr<archive, WriterFree>;
using ReaderPtr = std::unique_ptr<archive, ReaderFree>;
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;

}  // namespace zv::libarchive
