// Test support for running the OpenSSH tools as peers: key files made by ssh-keygen, the directory
// sshd needs, free loopback ports, and waiting for a peer to listen. Everything lives in the test's
// own temporary directory and listens on 127.0.0.1 only.
#pragma once

#include <string>

namespace talvex::testing {

// Creates /run/sshd (sshd's privilege-separation directory) when it is missing.
void ensurePrivsepDirectory();

// `ssh-keygen -t type [-b bits] -N "" -C comment -f path`: an unencrypted key at `path` and its
// public half at path + ".pub". Throws when ssh-keygen fails.
void generateKeyFile(const std::string& path, const std::string& type, int bits = 0, const std::string& comment = "test");

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeTcpPort();

// Connects to 127.0.0.1:port until something accepts, for up to `seconds`; false if nothing did.
bool waitUntilListening(int port, int seconds = 10);

}  // namespace talvex::testing
