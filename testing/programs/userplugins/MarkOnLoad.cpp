// Every plug-in of the user's below writes a mark beside itself the moment it is loaded (before
// Qt looks at what it offers): "<its file>.loaded".
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

__attribute__((constructor)) void markLoaded() {
  Dl_info self{};
  if (::dladdr(reinterpret_cast<void*>(&markLoaded), &self) == 0 || !self.dli_fname) return;
  const std::string mark = std::string(self.dli_fname) + ".loaded";
  const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

}  // namespace
