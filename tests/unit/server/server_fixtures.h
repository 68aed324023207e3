// Shared helpers of the daemon's unit tests: made-up public keys to declare, and a capture of the
// process log so tests can see which lines the daemon wrote.
#pragma once

#include <stdio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace talvex::server {

// "ssh-ed25519 <base64>" for the Ed25519 public key whose 32 key bytes are all `fill`: distinct,
// parseable keys without generating any.
std::string fakeKeyLine(std::uint8_t fill);
// That key's wire encoding, which is how authorized-key sets are keyed.
std::string fakeKeyBlob(std::uint8_t fill);

// Routes the process log to a temporary file for the capture's lifetime.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages logged so far, without their date and time.
  std::vector<std::string> messages() const;

 private:
  FILE* file_;
};

}  // namespace talvex::server
