// Exclusive, all-or-nothing creation of a file through a temporary file and link(2).
#include "base/publish_file.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvex::base {

Result<void> publishNewFile(const std::string& path, std::string_view content, mode_t mode) {
  std::string temporary = path + ".tmp-XXXXXX";
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno("open " + path, errno));

  auto cleanup = [&](Error error) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return fail(std::move(error));
  };
  // mkostemp creates 0600; the requested bits are applied as given (reading the umask would mean
  // changing it, which is process-wide and racy once threads run).
  if (::fchmod(fd, mode) != 0) return cleanup(Error::fromErrno("chmod " + path, errno));
  size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup(Error::fromErrno("write " + path, errno));
    }
    written += size_t(n);
  }
  if (::fsync(fd) != 0) return cleanup(Error::fromErrno("sync " + path, errno));
  if (::link(temporary.c_str(), path.c_str()) != 0) return cleanup(Error::fromErrno("link " + path, errno));
  ::close(fd);
  ::unlink(temporary.c_str());
  return {};
}

}  // namespace talvex::base
