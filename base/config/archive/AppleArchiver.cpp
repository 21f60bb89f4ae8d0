/*
 * Packs a folder's contents into a pax tar stream compressed with xz. archiveDirectory checks the
 * path, opens the output file, sets up a libarchive writer on its descriptor and hands that writer
 * to writeContents. writeContents walks the tree with a disk reader, renames entries relative to
 * the folder and passes the bytes of regular files through copyData. Failures travel back as
 * ArchiveError values. The writer has to be closed before the descriptor, because closing it still
 * writes.
 */
#include "base/config/archive/AppleArchiver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/config/archive/LibArchive.h"
#include "base/config/log/LogCategories.h"
#include "platform/io/UniqueFd.h"

namespace zv {
namespace {

const platform::Logger& appleArchiverLogger() {
  static const platform::Logger instance = commonLogger(LogCategory::appleArchiver);
  return instance;
}

// The size check keeps "/" as it is, while "/tmp/x//" becomes "/tmp/x".
std::string withoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string archiveText(archive* handle) {
  // libarchive returns null when it has recorded no error text, and a std::string must not be
  // built from null.
  const char* text = archive_error_string(handle);
  return text != nullptr ? text : "unknown archive error";
}

ArchiveError ioError(std::string detail) {
  return {ArchiveError::Code::ioError, std::move(detail)};
}

std::expected<void, ArchiveError> copyData(archive* disk, archive* writer) {
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    const la_ssize_t got = archive_read_data(disk, buffer.data(), buffer.size());
    // Zero marks the end of this entry's data: a 150,000-byte file arrives as 65,536, 65,536 and
    // 18,928 bytes, then 0.
    if (got == 0) return {};
    if (got < 0) return std::unexpected(ioError(archiveText(disk)));
    if (archive_write_data(writer, buffer.data(), static_cast<size_t>(got)) < 0)
      return std::unexpected(ioError(archiveText(writer)));
  }
}

// Every item below the folder, named relative to it; links are stored, never followed.
std::expected<void, ArchiveError> writeContents(const std::string& folder, archive* writer) {
  libarchive::ReaderPtr disk(archive_read_disk_new());
  if (!disk) return std::unexpected(ioError("cannot read the folder"));
  archive_read_disk_set_symlink_physical(disk.get());
  archive_read_disk_set_standard_lookup(disk.get());
  if (archive_read_disk_open(disk.get(), folder.c_str()) != ARCHIVE_OK)
    return std::unexpected(ioError(archiveText(disk.get())));
  // With the prefix "/tmp/x/", the entry "/tmp/x/a/b" is stored as "a/b", while "/tmp/x" itself
  // does not match.
  const std::string prefix = folder == "/" ? folder : folder + "/";
  for (;;) {
    libarchive::EntryPtr entry(archive_entry_new());
    const int status = archive_read_next_header2(disk.get(), entry.get());
    if (status == ARCHIVE_EOF) return {};
    if (status < ARCHIVE_WARN) return std::unexpected(ioError(archiveText(disk.get())));
    // Requested before the skip below: the reader does not enter a directory unasked, so skipping
    // the top folder first would leave its contents out.
    archive_read_disk_descend(disk.get());
    // Copied into a string because replacing the entry's pathname below can invalidate the pointer
    // libarchive returned.
    const std::string path = archive_entry_pathname(entry.get());
    if (!path.starts_with(prefix)) continue;  // the folder itself
    archive_entry_copy_pathname(entry.get(), path.substr(prefix.size()).c_str());
    if (archive_write_header(writer, entry.get()) < ARCHIVE_WARN)
      return std::unexpected(ioError(archiveText(writer)));
    if (archive_entry_filetype(entry.get()) == AE_IFREG && archive_entry_size(entry.get()) > 0)
      if (auto copied = copyData(disk.get(), writer); !copied) return copied;
  }
}

}  // namespace

std::filesystem::path AppleArchiver::archivePath(const std::string& directoryPath) {
  const std::string trimmed = withoutTrailingSeparators(directoryPath);
  if (trimmed.empty() || trimmed == "/")
    return directoryPath + "." + std::string(kArchiveExtension);
  return trimmed + "." + std::string(kArchiveExtension);
}

std::expected<void, ArchiveError> AppleArchiver::archiveDirectory(
    const std::string& directoryPath) {
  std::error_code ignored;
  if (directoryPath.empty() || !std::filesystem::is_directory(directoryPath, ignored)) {
    appleArchiverLogger().error("A path {} doesn't represent a valid directory on disk.",
                                directoryPath);
    return std::unexpected(ArchiveError{ArchiveError::Code::invalidValue, directoryPath});
  }
  const auto path = archivePath(directoryPath);
  platform::UniqueFd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  // The umask can narrow the mode given to open, and an existing file keeps its old mode, so
  // fchmod sets 0644 in both cases.
  if (!file || ::fchmod(file.get(), 0644) != 0) {
    // Taken before logging, which could change errno.
    const std::string reason = std::strerror(errno);
    appleArchiverLogger().error("Couldn't create a file stream for a path {}.", path.string());
    return std::unexpected(ioError(reason));
  }
  libarchive::WriterPtr writer(archive_write_new());
  if (!writer || archive_write_add_filter_xz(writer.get()) != ARCHIVE_OK) {
    appleArchiverLogger().error("Couldn't create a compression stream for a path {}.",
                                path.string());
    return std::unexpected(ioError(writer ? archiveText(writer.get()) : "out of memory"));
  }
  // libarchive does not close a descriptor given to archive_write_open_fd, so closing it stays
  // with this function.
  if (archive_write_set_format_pax_restricted(writer.get()) != ARCHIVE_OK ||
      archive_write_open_fd(writer.get(), file.get()) != ARCHIVE_OK) {
    appleArchiverLogger().error("Couldn't create an encode stream for a path {}.", path.string());
    return std::unexpected(ioError(archiveText(writer.get())));
  }
  // The result is held back so that the writer and the file are closed after a failure too; a
  // content error then takes precedence over a close error.
  auto written = writeContents(withoutTrailingSeparators(directoryPath), writer.get());
  // Closing writes the compressor's last blocks: a failure there leaves a truncated archive.
  const bool closed = archive_write_close(writer.get()) == ARCHIVE_OK;
  const std::string closeError = closed ? "" : archiveText(writer.get());
  const bool fileClosed = ::close(file.release()) == 0;
  if (!written) return written;
  if (!closed || !fileClosed)
    return std::unexpected(ioError(closed ? std::string(std::strerror(errno)) : closeError));
  return {};
}

}  // namespace zv
