// File helpers over plain POSIX calls: each error names the call and the path the way Go's os
// package does, and carries errno.
#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

namespace talvex::base {
namespace {

Error pathError(std::string_view op, std::string_view path, int errnoValue) {
  return Error::fromErrno(fmt::format("{} {}", op, path), errnoValue);
}

int openRetrying(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes all of `data`: one write(2) carries it unless the kernel takes only part (a full disk,
// a signal), in which case the rest follows as Go's File.Write does. Returns 0 or an errno.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Opens with `flags`, writes `data`, closes; the close error counts only when `closeCounts`.
Result<void> openWriteClose(const std::string& path, int flags, mode_t mode, std::string_view data,
                            bool closeCounts) {
  int fd = openRetrying(path, flags | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) return fail(pathError("open", path, errno));
  const int writeErr = writeAll(fd, data);
  const int closeErr = ::close(fd) < 0 ? errno : 0;
  if (writeErr != 0) return fail(pathError("write", path, writeErr));
  if (closeCounts && closeErr != 0 && closeErr != EINTR) return fail(pathError("close", path, closeErr));
  return {};
}

std::string_view directoryOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Unique among live writers by process id and counter; a stale file left by a crash under the
// same name is skipped by the O_EXCL retry.
std::string temporaryNameFor(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  return fmt::format("{}.tmp-{}-{}", path, ::getpid(), counter.fetch_add(1));
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  int fd = openRetrying(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(pathError("read", path, err));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

bool isNotFound(const Error& error) { return error.is(std::errc::no_such_file_or_directory); }

Result<void> appendLine(const std::string& path, std::string_view data) {
  return openWriteClose(path, O_APPEND | O_CREAT, 0600, data, false);
}

Result<void> writeFile(const std::string& path, std::string_view data, mode_t modeOnCreate) {
  return openWriteClose(path, O_CREAT | O_TRUNC, modeOnCreate, data, true);
}

Result<void> createExclusive(const std::string& path, std::string_view data, mode_t mode) {
  int fd = openRetrying(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(pathError("open", path, errno));
  const int writeErr = writeAll(fd, data);
  const int closeErr = ::close(fd) < 0 ? errno : 0;
  if (writeErr != 0 || (closeErr != 0 && closeErr != EINTR)) {
    ::unlink(path.c_str());
    return fail(pathError(writeErr != 0 ? "write" : "close", path, writeErr != 0 ? writeErr : closeErr));
  }
  return {};
}

Result<void> rewriteFileDurably(const std::string& path, std::string_view data, mode_t mode) {
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temporary = temporaryNameFor(path);
    fd = openRetrying(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(pathError("open", temporary, errno));

  const auto abandon = [&](std::string_view op, const std::string& opPath, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return fail(pathError(op, opPath, err));
  };
  if (int err = writeAll(fd, data); err != 0) return abandon("write", temporary, err);
  if (::fsync(fd) < 0) return abandon("sync", temporary, errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed < 0 && errno != EINTR) return abandon("close", temporary, errno);
  if (::rename(temporary.c_str(), path.c_str()) < 0) {
    return abandon("rename", fmt::format("{} {}", temporary, path), errno);
  }

  // Without syncing the directory a crash could bring back the old name's entry.
  const std::string dir(directoryOf(path));
  int dirFd = openRetrying(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return fail(pathError("open", dir, errno));
  const int syncErr = ::fsync(dirFd) < 0 ? errno : 0;
  ::close(dirFd);
  if (syncErr != 0) return fail(pathError("sync", dir, syncErr));
  return {};
}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor of the description releases the lock
}

Result<DirectoryLock> lockDirectory(const std::string& dir) {
  int fd = openRetrying(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", dir, errno));
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX);
  } while (locked < 0 && errno == EINTR);
  if (locked < 0) {
    const int err = errno;
    ::close(fd);
    return fail(pathError("flock", dir, err));
  }
  return DirectoryLock(fd);
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  const bool rooted = dir.front() == '/';
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty() && rooted) return "/" + std::string(name);
  if (name.empty()) return std::string(dir);
  std::string out(dir);
  out += '/';
  out += name;
  return out;
}

}  // namespace talvex::base
