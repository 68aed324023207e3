// Our server engine against the OpenSSH client: a small blocking TCP harness serves one connection
// with our Transport, answers the userauth service request and refuses every authentication with
// "publickey", while `ssh -vvv` connects with exactly one kex method, cipher, MAC and host-key
// algorithm. ssh reaching the authentication stage proves the key exchange, our host-key signature
// and both directions' packet protection; its debug output shows what was negotiated.
#include <gtest/gtest.h>

#include <cctype>
#include <thread>

#include "interop/ssh_transport/openssh_keys.h"
#include "interop/ssh_transport/socket_peer.h"
#include "ssh/cipher/packet_cipher.h"
#include "ssh/transport/algorithms.h"
#include "ssh/wire/messages.h"
#include "ssh/wire/reader.h"
#include "ssh/wire/writer.h"
#include "support/process.h"

namespace talvex::testing {
namespace {

using namespace ssh;

// Written by the server thread in connectWithSsh and read only after that thread is joined.
struct ServerOutcome {
  std::string end;  // why the connection ended
  bool keysReady = false;
  bool strictKex = false;
  bool serviceAccepted = false;
  int authRequests = 0;
};

// A SERVICE_REQUEST for "ssh-userauth" gets SERVICE_ACCEPT, and any other service fails the
// connection. Each USERAUTH_REQUEST gets a FAILURE offering only "publickey" with partial success
// false, so ssh never gets in and ends the connection. All other messages are ignored.
base::Result<void> answer(Transport& transport, const IncomingMessage& message, ServerOutcome& outcome) {
  Reader r(message.payload);
  uint8_t type = *r.byte();
  if (type == kMsgServiceRequest) {
    auto service = r.text();
    if (!service || *service != "ssh-userauth") return base::fail("unexpected service request");
    Writer accept;
    accept.byte(kMsgServiceAccept).string("ssh-userauth");
    outcome.serviceAccepted = true;
    return transport.send(accept.bytes());
  }
  if (type == kMsgUserauthRequest) {
    ++outcome.authRequests;
    Writer failure;
    failure.byte(kMsgUserauthFailure).nameList({"publickey"}).boolean(false);
    return transport.send(failure.bytes());
  }
  return {};
}

// Serves one connection until the client goes away.
ServerOutcome serveOne(LoopbackListener& listener, TransportConfig config) {
  ServerOutcome outcome;
  // acceptOne returns -1 once stop() has run, for example when ssh never connected.
  int fd = listener.acceptOne();
  if (fd < 0) {
    outcome.end = "no connection";
    return outcome;
  }
  auto transport = Transport::create(std::move(config));
  if (!transport) {
    outcome.end = transport.error().message();
    ::close(fd);
    return outcome;
  }
  FdPump pump(*transport, fd);
  // done() never holds, so this runs until step() fails. Normally that is ssh closing the
  // connection, and the message is kept in `end`.
  auto ended = pump.runUntil([] { return false; },
                             [&](const IncomingMessage& m) { return answer(*transport, m, outcome); });
  outcome.end = ended ? "" : ended.error().message();
  // Read after the run ends, so these show how far the handshake got before the connection closed.
  outcome.keysReady = transport->keysReady();
  outcome.strictKex = transport->strictKex();
  ::close(fd);
  return outcome;
}

struct Combination {
  std::string kex;
  std::string hostKeyAlgorithm;
};

// gtest calls this to print a Combination in failure messages.
void PrintTo(const Combination& c, std::ostream* out) { *out << c.kex << " with " << c.hostKeyAlgorithm; }

// Every server kex method paired with each of seven host-key algorithms; "ssh-rsa" is not among
// them.
std::vector<Combination> everyKexAndHostKey() {
  std::vector<Combination> out;
  for (const auto& kex : defaultServerAlgorithms().kex) {
    for (const char* hostKey : {"ssh-ed25519", "rsa-sha2-512", "rsa-sha2-256", "ecdsa-sha2-nistp256",
                                "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "ssh-dss"}) {
      out.push_back({kex, hostKey});
    }
  }
  return out;
}

// Characters other than letters and digits become '_', so "curve25519-sha256" with "ssh-ed25519"
// gives "curve25519_sha256_ssh_ed25519".
std::string testName(const ::testing::TestParamInfo<Combination>& info) {
  std::string name = info.param.kex + "_" + info.param.hostKeyAlgorithm;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// The text must be followed by a line ending, either CRLF or LF, so a longer name that starts with
// the expected one does not match.
bool hasLine(const std::string& output, const std::string& line) {
  return output.find(line + "\r\n") != std::string::npos || output.find(line + "\n") != std::string::npos;
}

void connectWithSsh(const Combination& c, const std::string& cipher, const std::string& mac) {
  const OpenSSHKey& hostKey = openSSHKey(hostKeyTypeFor(c.hostKeyAlgorithm));
  TransportConfig config;
  config.role = Role::Server;
  config.hostKeys = {hostKey.signer};

  // The listener is bound before the thread starts, so its port is known when building ssh's
  // arguments.
  LoopbackListener listener;
  ServerOutcome outcome;
  std::thread server([&] { outcome = serveOne(listener, config); });
  // "-F /dev/null" keeps user configuration out. BatchMode stops prompts. The two host-key options
  // accept our key without recording it. "true" is the remote command.
  std::vector<std::string> argv = {"ssh", "-vvv", "-F", "/dev/null",
                                   "-o", "BatchMode=yes",
                                   "-o", "StrictHostKeyChecking=no",
                                   "-o", "UserKnownHostsFile=/dev/null",
                                   "-o", "KexAlgorithms=" + c.kex,
                                   "-o", "Ciphers=" + cipher,
                                   "-o", "HostKeyAlgorithms=" + c.hostKeyAlgorithm,
                                   "-p", std::to_string(listener.port()),
                                   "test@127.0.0.1", "true"};
  // The MAC option is inserted before the last four arguments ("-p", the port, the destination and
  // "true"), so it comes before the destination.
  if (!mac.empty()) argv.insert(argv.end() - 4, {"-o", "MACs=" + mac});
  ProcessOptions options;
  // With SSH_AUTH_SOCK unset, ssh uses no agent.
  options.unsetEnv = {"SSH_AUTH_SOCK"};
  ProcessResult ssh = runProcess(argv, options);
  // Wakes a server thread still blocked in acceptOne, so join() cannot hang when ssh never
  // connected.
  listener.stop();
  server.join();

  const std::string& log = ssh.err;
  SCOPED_TRACE(log);
  // For an AEAD cipher, ssh logs the MAC as "<implicit>", matching the single empty MAC the loop
  // below uses.
  const std::string macText = mac.empty() ? "<implicit>" : mac;
  EXPECT_TRUE(hasLine(log, "debug1: kex: algorithm: " + c.kex));
  EXPECT_TRUE(hasLine(log, "debug1: kex: host key algorithm: " + c.hostKeyAlgorithm));
  const std::string suite = cipher + " MAC: " + macText + " compression: none";
  EXPECT_TRUE(hasLine(log, "debug1: kex: server->client cipher: " + suite));
  EXPECT_TRUE(hasLine(log, "debug1: kex: client->server cipher: " + suite));
  // Only the start of the list is checked: the server-sig-algs extension must name ssh-ed25519
  // first.
  EXPECT_NE(log.find("debug1: kex_input_ext_info: server-sig-algs=<ssh-ed25519,"), std::string::npos);
  EXPECT_TRUE(hasLine(log, "debug3: kex_choose_conf: will use strict KEX ordering"));
  EXPECT_NE(log.find("Authentications that can continue: publickey"), std::string::npos);
  EXPECT_TRUE(outcome.keysReady) << outcome.end;
  EXPECT_TRUE(outcome.strictKex);
  EXPECT_TRUE(outcome.serviceAccepted);
  EXPECT_GE(outcome.authRequests, 1);
}

class ServerVsSsh : public ::testing::TestWithParam<Combination> {};

TEST_P(ServerVsSsh, EveryCipherAndMacReachesAuthentication) {
  for (const auto& cipher : defaultServerAlgorithms().ciphers) {
    auto macs = cipherIsAead(cipher) ? std::vector<std::string>{""} : defaultServerAlgorithms().macs;
    for (const auto& mac : macs) {
      SCOPED_TRACE(cipher + " " + mac);
      connectWithSsh(GetParam(), cipher, mac);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Algorithms, ServerVsSsh, ::testing::ValuesIn(everyKexAndHostKey()), testName);

}  // namespace
}  // namespace talvex::testing
