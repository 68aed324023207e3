// Log lines are assembled first and handed to the kernel in one write under the lock, so a line is
// never split between writers, also not between processes appending to the same file.
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

namespace talvex::base {
namespace {

std::mutex logMutex;
std::atomic<int> logDescriptor{STDERR_FILENO};

}  // namespace

void setLogDescriptor(int fd) { logDescriptor.store(fd); }

void logLine(std::string_view message) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", utc.tm_year + 1900, utc.tm_mon + 1,
                                 utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  line += message;
  if (line.back() != '\n') line += '\n';

  std::lock_guard lock(logMutex);
  std::string_view rest = line;
  const int fd = logDescriptor.load();
  // A log has nowhere to report its own failure; a partial write (a full pipe) gets the rest.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace talvex::base
