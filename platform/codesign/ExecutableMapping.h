#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// One region of a process's memory that may run as code, and where that code came from.
struct ExecutableMapping {
  enum class Source {
    file,        // a file on disk
    anonymous,   // memory that no file backs (written at run time)
    memoryFile,  // a memory-only file (memfd) or shared memory
    kernel,      // the kernel's own pages for system calls ([vdso], [vsyscall])
  };

  // Who may change a mapped file, read from the file that is mapped (or, where that cannot be
  // reached, from the file now at its path) and from the folder that holds it.
  struct FileFacts {
    uid_t owner = 0;
    mode_t mode = 0;
    uid_t folderOwner = 0;
    mode_t folderMode = 0;
    // The file at the path is the very file that is mapped.
    bool samePathAndFile = true;
  };

  Source source = Source::anonymous;
  std::string range;  // "7f64a6e5a000-7f64a6fb0000"
  unsigned deviceMajor = 0;
  unsigned deviceMinor = 0;
  ino_t inode = 0;
  // The path as the process sees it, without the kernel's " (deleted)" mark; the kernel's
  // name for memory that no file backs ("[heap]"); empty for plain anonymous memory.
  std::string path;
  // The file was removed, or replaced by another, after it was mapped.
  bool deleted = false;
  // Pages of the region that are private copies, in KiB: a write into a file's private mapping
  // (a patch) copies the page. Absent when unknown. (Dirty pages are no such sign: a file
  // written shortly before it was mapped shows dirty pages until the kernel writes them back.)
  std::optional<std::uint64_t> anonymousKiB;
  // Absent until read, and for memory that no file backs.
  std::optional<FileFacts> file;
};

}  // namespace platform
