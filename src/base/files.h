// File helpers for the data directory and the machine's configuration: whole-file reads and
// writes, one-write appends, exclusive creation, durable rewrites by rename, and the advisory lock
// that serialises every change of the key files. Errors read like Go's os package ("open /path:
// no such file or directory") and keep errno inspectable through Error::is.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace talvex::base {

Result<std::string> readFile(const std::string& path);

// Whether the error (or a cause) is "no such file or directory".
bool isNotFound(const Error& error);

// Appends `data` with one write(2) in append mode, so concurrent appenders never interleave; the
// file is created with mode 0600 (less the umask) when missing, an existing file keeps its mode.
Result<void> appendLine(const std::string& path, std::string_view data);

// Creates or truncates the file; `modeOnCreate` (less the umask) applies only to a new file.
Result<void> writeFile(const std::string& path, std::string_view data, mode_t modeOnCreate);

// Creates the file only if it does not exist (EEXIST stays inspectable); a half-written file is
// removed again.
Result<void> createExclusive(const std::string& path, std::string_view data, mode_t mode);

// Replaces the file so that readers see the old or the new content, never a mix, also across a
// crash: a temporary file beside it is written and synced, renamed over `path`, and the directory
// synced. The result has `mode` (less the umask). The temporary file never outlives a failure.
Result<void> rewriteFileDurably(const std::string& path, std::string_view data, mode_t mode);

// An exclusive flock(2) on a directory, held until destruction. Taken on the directory rather than
// a file in it because files there are replaced by rename, which a lock on the old file would not
// cover. flock locks belong to the open file description, so two locks in one process exclude
// each other too, and a child forked while the lock is held shares it until it exits or execs.
class DirectoryLock {
 public:
  DirectoryLock(DirectoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock();

 private:
  friend Result<DirectoryLock> lockDirectory(const std::string& dir);
  explicit DirectoryLock(int fd) : fd_(fd) {}
  int fd_;
};

// Waits until the lock on `dir` is free and takes it.
Result<DirectoryLock> lockDirectory(const std::string& dir);

// `dir` and `name` joined by exactly one "/" (either may be empty).
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace talvex::base
