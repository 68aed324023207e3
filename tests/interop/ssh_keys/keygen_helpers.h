// Test helper: making keys with the real ssh-keygen in a temporary directory.
#pragma once

#include <string>
#include <vector>

#include "run_process.h"

namespace talvex::ssh::interop {

// One way of asking ssh-keygen for a key.
struct KeygenSpec {
  std::string name;                   // file name, and the test's label
  std::vector<std::string> typeArgs;  // e.g. {"-t", "rsa", "-b", "2048"}
  std::string format;                 // "" (OpenSSH), "PEM" or "PKCS8"
  std::string comment;
};

// Runs ssh-keygen for `spec` in `dir` without a passphrase unless one is given. Returns its
// result; the key is at dir/name and dir/name.pub when status is 0.
inline ProcessResult makeKey(const TempDir& dir, const KeygenSpec& spec, const std::string& passphrase = "") {
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-N", passphrase, "-C", spec.comment, "-f", dir.file(spec.name)};
  argv.insert(argv.end(), spec.typeArgs.begin(), spec.typeArgs.end());
  if (!spec.format.empty()) argv.insert(argv.end(), {"-m", spec.format});
  return runProcess(argv);
}

// Whether this ssh-keygen still makes DSA keys (OpenSSH 9.8 and later are built without them).
inline bool keygenMakesDsa() {
  TempDir dir;
  return makeKey(dir, {"dsa", {"-t", "dsa"}, "", ""}).status == 0;
}

// The whitespace-separated fields of a line.
inline std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    at = line.find_first_not_of(" \t\r\n", at);
    if (at == std::string::npos) break;
    size_t end = line.find_first_of(" \t\r\n", at);
    out.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end;
  }
  return out;
}

}  // namespace talvex::ssh::interop
