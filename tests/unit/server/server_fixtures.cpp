// Fake keys and the log capture of the daemon's unit tests.
#include "server_fixtures.h"

#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "base/base64.h"
#include "base/log.h"
#include "ssh/wire/writer.h"

namespace talvex::server {

std::string fakeKeyBlob(std::uint8_t fill) {
  ssh::Writer w;
  w.string("ssh-ed25519").string(ssh::Bytes(32, fill));
  return ssh::toText(w.bytes());
}

std::string fakeKeyLine(std::uint8_t fill) { return "ssh-ed25519 " + base::base64Encode(fakeKeyBlob(fill)); }

LogCapture::LogCapture() : file_(::tmpfile()) {
  if (file_ == nullptr) throw std::runtime_error("tmpfile failed");
  base::setLogDescriptor(::fileno(file_));
}

LogCapture::~LogCapture() {
  base::setLogDescriptor(STDERR_FILENO);
  ::fclose(file_);
}

std::vector<std::string> LogCapture::messages() const {
  std::string all;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(::fileno(file_), buffer, sizeof buffer, at);
    if (n <= 0) break;
    all.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  // Each line is "YYYY/MM/DD HH:MM:SS message".
  constexpr std::size_t kStampLength = 20;
  std::vector<std::string> result;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);)
    result.push_back(line.size() >= kStampLength ? line.substr(kStampLength) : line);
  return result;
}

}  // namespace talvex::server
