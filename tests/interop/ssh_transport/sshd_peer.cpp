// Starting sshd in inetd mode for the interop tests.
#include "interop/ssh_transport/sshd_peer.h"

#include "interop/ssh_transport/openssh_keys.h"

namespace talvex::testing {

// Builds a temporary sshd configuration and an argument list, then starts sshd in inetd mode with
// both files in the peer's own directory, so they are removed with the peer.
SshdPeer::SshdPeer(const std::string& hostKeyPath, const std::vector<std::string>& options,
                   const std::vector<std::string>& configLines) {
  // Makes sure /run/sshd exists before sshd is started.
  ensurePrivsepDirectory();
  // AuthorizedKeysFile points into the temporary directory, so a test authorises a client key by
  // writing it to directory().file("authorized_keys").
  std::string config = "HostKey " + hostKeyPath +
                       "\n"
                       "UsePAM no\n"
                       "StrictModes no\n"
                       "PidFile none\n"
                       "LogLevel DEBUG3\n"
                       "AuthorizedKeysFile " +
                       directory_.file("authorized_keys") + "\n";
  // Caller lines go after the fixed settings, one per line, each followed by a newline.
  for (const auto& line : configLines) config += line + "\n";
  writeWholeFile(directory_.file("sshd_config"), config);
  // -i makes sshd talk over the descriptors it is started with, -f selects the file written above,
  // and -E sends its log to sshd.log, which log() reads back.
  std::vector<std::string> argv = {"/usr/sbin/sshd", "-i", "-f", directory_.file("sshd_config"), "-E",
                                   directory_.file("sshd.log")};
  // Each option becomes a "-o" pair: {"KexAlgorithms=curve25519-sha256"} appends "-o",
  // "KexAlgorithms=curve25519-sha256".
  for (const auto& option : options) {
    argv.push_back("-o");
    argv.push_back(option);
  }
  // sshd's standard error goes to sshd.stderr, a separate file from the -E log.
  child_ = std::make_unique<SocketChild>(argv, directory_.file("sshd.stderr"));
}

// Rereads the whole file on each call, so later calls return everything logged since the start,
// not only new lines.
std::string SshdPeer::log() const { return readWholeFile(directory_.file("sshd.log")); }

}  // namespace talvex::testing
