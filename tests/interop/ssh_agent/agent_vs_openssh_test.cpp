// Our agent client against OpenSSH's ssh-agent: a private agent on a socket in the test's own
// directory, loaded with ssh-add from keys ssh-keygen made. The list must be exactly those keys,
// every signature the agent makes must pass our verifier (all three RSA hashes included), a key
// removed between listing and signing must give a clean refusal, and certificates in the agent
// sign as the key they certify.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <set>

#include "ssh/agent/agent_client.h"
#include "ssh/agent/agent_error.h"
#include "ssh/agent/agent_signer.h"
#include "ssh/agent/async_signer.h"
#include "ssh/agent/unix_socket_stream.h"
#include "ssh/keys/authorized_key.h"
#include "ssh/keys/certificate.h"
#include "ssh/wire/reader.h"
#include "support/child_process.h"
#include "support/openssh.h"
#include "support/process.h"

// GCC 12 misreads Asio's coroutine-frame allocation (see src/ssh/agent/agent_client.cpp).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvex::testing {
namespace {

using namespace talvex::ssh;

// One key the fixture makes with ssh-keygen and loads into the agent: `name` is its file name in
// the test directory, `type` and `bits` go to the generator, and `bits` is 0 for ed25519, whose
// size is fixed.
struct AgentKey {
  std::string name;
  std::string type;
  int bits;
};

// Five keys, one per key family and curve; the tests compare the agent's list against
// `std::size(kKeys)`, so adding an entry here changes the expected counts.
const AgentKey kKeys[] = {
    {"ed25519", "ed25519", 0},  {"rsa", "rsa", 2048},       {"ecdsa256", "ecdsa", 256},
    {"ecdsa384", "ecdsa", 384}, {"ecdsa521", "ecdsa", 521},
};

// Runs `task` to completion on `io` and returns its result; `future.get()` rethrows anything the
// coroutine threw.
template <typename T>
T runOn(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  // After an earlier `run()` ran out of work the context counts as stopped, and without
  // `restart()` this `run()` would return at once.
  io.restart();
  // Unlike a single-step loop, `run()` keeps going until the context has no work left at all, not
  // just until `task` finishes.
  io.run();
  return future.get();
}

// Probes whether something is listening on the Unix socket at `path` by connecting a throwaway
// socket and closing it again.
bool canConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // At most `sun_path` minus one bytes are copied, so the zeroed last byte always terminates the
  // path; a longer path is cut short.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// An SSH signature blob begins with its algorithm name as a string; that name is returned, or
// "<malformed>" if it cannot be read, so a bad blob fails the comparison instead of throwing.
std::string signatureAlgorithm(ByteView blob) {
  Reader in(blob);
  auto name = in.text();
  return name ? std::string(*name) : std::string("<malformed>");
}

class OpenSshAgent : public ::testing::Test {
 protected:
  // Starts a private ssh-agent in the foreground on a socket in the temp directory, waits for it
  // to listen, loads every key in `kKeys`, then connects the one `AgentClient` each test uses.
  void SetUp() override {
    socket_ = dir_.file("agent.sock");
    agentProcess_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"ssh-agent", "-D", "-a", socket_},
        ChildOptions{.setEnv = {}, .stdinFd = -1, .stdoutFd = -1, .stderrPath = dir_.file("agent.log")});
    // Polls up to 400 times at 25 ms, about 10 seconds in all, for the agent to bind its socket.
    for (int attempt = 0; attempt < 400 && !canConnect(socket_); ++attempt) ::usleep(25000);
    ASSERT_TRUE(canConnect(socket_)) << readWholeFile(dir_.file("agent.log"));
    for (const auto& key : kKeys) {
      // Each key carries the comment "agent test <name>", which the listing test expects back from
      // the agent.
      generateKeyFile(dir_.file(key.name), key.type, key.bits, "agent test " + key.name);
      addToAgent(dir_.file(key.name));
    }
    auto stream = runOn(io_, connectUnixSocket(io_.get_executor(), socket_));
    ASSERT_TRUE(stream) << stream.error().message();
    client_ = std::make_shared<AgentClient>(std::move(*stream));
  }

  // Runs ssh-add with `SSH_AUTH_SOCK` set to this fixture's socket, so it talks to this agent and
  // not to one named in the environment.
  ProcessResult sshAdd(std::vector<std::string> args) {
    args.insert(args.begin(), "ssh-add");
    return runProcess(args, {.setEnv = {{"SSH_AUTH_SOCK", socket_}}});
  }

  void addToAgent(const std::string& path) {
    auto added = sshAdd({path});
    ASSERT_EQ(added.status, 0) << added.err;
  }

  // The SHA-256 fingerprint ssh-keygen prints for a public-key file.
  std::string keygenFingerprint(const std::string& publicPath) {
    // ssh-keygen -l prints "bits fingerprint comment (type)"; the text between the first and
    // second space is kept, e.g. "SHA256:…" from "256 SHA256:… agent test ed25519 (ED25519)".
    auto listed = runProcess({"ssh-keygen", "-l", "-E", "sha256", "-f", publicPath});
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::string line = listed.out;
    size_t start = line.find(' ') + 1;
    return line.substr(start, line.find(' ', start) - start);
  }

  // Parses a .pub file as an authorized_keys line and throws on a parse error, which fails the
  // calling test.
  PublicKeyPtr publicKeyFile(const std::string& publicPath) {
    auto line = parseAuthorizedKey(readWholeFile(publicPath));
    if (!line) throw std::runtime_error(line.error().message());
    return line->key;
  }

  // Lists the agent's identities as signers, throwing if the agent cannot be queried.
  std::vector<SignerPtr> agentKeys() {
    auto signers = runOn(io_, agentSigners(client_));
    if (!signers) throw std::runtime_error(signers.error().message());
    return *signers;
  }

  TempDir dir_;
  std::string socket_;
  // Members are destroyed in reverse order: the client and context go first, then the agent
  // process is stopped, and the temp directory is removed last.
  std::unique_ptr<ChildProcess> agentProcess_;
  asio::io_context io_;
  std::shared_ptr<AgentClient> client_;
};

TEST_F(OpenSshAgent, ListsExactlyTheKeysAdded) {
  std::map<std::string, std::string> expected;
  // The expected fingerprints come from ssh-keygen itself, not from our own fingerprint code.
  for (const auto& key : kKeys) expected[keygenFingerprint(dir_.file(key.name) + ".pub")] = "agent test " + key.name;
  auto identities = runOn(io_, client_->identities());
  ASSERT_TRUE(identities) << identities.error().message();
  std::map<std::string, std::string> listed;
  for (const auto& identity : *identities) listed[fingerprintSha256(*identity.key)] = identity.comment;
  EXPECT_EQ(listed, expected);
  // Two identities with the same fingerprint would merge into one map entry, so the count is
  // checked separately.
  EXPECT_EQ(identities->size(), std::size(kKeys));
}

TEST_F(OpenSshAgent, SignaturesVerifyForEveryKeyTypeAndRsaHash) {
  std::map<std::string, PublicKeyPtr> onDisk;
  for (const auto& key : kKeys) {
    // Signatures are verified with the key parsed from disk, not the agent's copy, so a wrong
    // listing cannot verify its own signature.
    PublicKeyPtr publicKey = publicKeyFile(dir_.file(key.name) + ".pub");
    onDisk[fingerprintSha256(*publicKey)] = publicKey;
  }
  const Bytes data = toBytes("session identifier, then the authentication request");
  std::set<std::string> algorithmsSigned;
  for (const SignerPtr& signer : agentKeys()) {
    // `at()` throws if the agent lists a key that was never generated.
    const PublicKeyPtr& fileKey = onDisk.at(fingerprintSha256(*signer->publicKey()));
    for (const std::string& algorithm : signer->algorithms()) {
      SCOPED_TRACE(algorithm);
      auto signature = runOn(io_, signWithSigner(*signer, data, algorithm));
      ASSERT_TRUE(signature) << signature.error().message();
      // The name inside the signature must match the one requested; for RSA this shows the agent
      // honoured the SHA-2 choice.
      EXPECT_EQ(signatureAlgorithm(*signature), algorithm);
      auto verified = fileKey->verify(data, *signature);
      EXPECT_TRUE(verified) << verified.error().message();
      // Over other data the same signature must not pass: the verifier really looked.
      EXPECT_FALSE(fileKey->verify(toBytes("other data"), *signature));
      algorithmsSigned.insert(algorithm);
    }
  }
  // Seven names: three RSA hashes, ed25519 and the three ECDSA curves.
  EXPECT_EQ(algorithmsSigned,
            (std::set<std::string>{"ssh-ed25519", "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa", "ecdsa-sha2-nistp256",
                                   "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"}));
}

TEST_F(OpenSshAgent, KeyRemovedBetweenListingAndSigningIsACleanRefusal) {
  // Signers are taken before the removal, so the ed25519 one refers to an identity the agent no
  // longer holds.
  const std::vector<SignerPtr> keys = agentKeys();
  auto removed = sshAdd({"-d", dir_.file("ed25519") + ".pub"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  const Bytes data = toBytes("data");
  for (const SignerPtr& signer : keys) {
    const std::string algorithm = signer->algorithms().front();
    auto signature = runOn(io_, signWithSigner(*signer, data, algorithm));
    // Only the removed key must be refused, and refused specifically rather than failing with some
    // other error; the other four still sign.
    if (signer->publicKey()->type() == "ssh-ed25519") {
      ASSERT_FALSE(signature);
      EXPECT_TRUE(signature.error().is(AgentErrc::refused)) << signature.error().message();
    } else {
      EXPECT_TRUE(signature) << signature.error().message();
    }
  }
  auto identities = runOn(io_, client_->identities());
  ASSERT_TRUE(identities) << identities.error().message();
  // A fresh listing shows the four keys that remain.
  EXPECT_EQ(identities->size(), std::size(kKeys) - 1);
}

TEST_F(OpenSshAgent, CertificatesSignAsTheKeyTheyCertify) {
  generateKeyFile(dir_.file("ca"), "ed25519", 0, "agent test ca");
  std::set<std::string> certificateTypes;
  for (const auto& key : {AgentKey{"certified-rsa", "rsa", 2048}, AgentKey{"certified-ecdsa", "ecdsa", 384}}) {
    generateKeyFile(dir_.file(key.name), key.type, key.bits, key.name);
    // Signs the .pub with the CA for principal "alice"; ssh-keygen writes the certificate beside
    // it as <name>-cert.pub.
    auto certified = runProcess(
        {"ssh-keygen", "-q", "-s", dir_.file("ca"), "-I", key.name, "-n", "alice", dir_.file(key.name) + ".pub"});
    ASSERT_EQ(certified.status, 0) << certified.err;
    addToAgent(dir_.file(key.name));  // adds the key and, beside it, its certificate
  }
  const Bytes data = toBytes("data");
  for (const SignerPtr& signer : agentKeys()) {
    const Certificate* certificate = asCertificate(*signer->publicKey());
    // Plain keys are listed too; only certificate identities are checked here.
    if (!certificate) continue;
    certificateTypes.insert(certificate->type());
    // A certificate offers the same algorithms as the key it certifies, so the RSA certificate
    // offers all three RSA hashes.
    EXPECT_EQ(signer->algorithms(), agentSignatureAlgorithms(*certificate->key()));
    for (const std::string& algorithm : signer->algorithms()) {
      SCOPED_TRACE(certificate->type() + " " + algorithm);
      auto signature = runOn(io_, signWithSigner(*signer, data, algorithm));
      ASSERT_TRUE(signature) << signature.error().message();
      auto verified = certificate->verify(data, *signature);
      EXPECT_TRUE(verified) << verified.error().message();
    }
  }
  // Both certificate types must appear, proving each certificate was actually listed by the agent.
  EXPECT_EQ(certificateTypes,
            (std::set<std::string>{"ssh-rsa-cert-v01@openssh.com", "ecdsa-sha2-nistp384-cert-v01@openssh.com"}));
}

TEST_F(OpenSshAgent, AgentThatWentAwayFailsCleanly) {
  agentProcess_->stop();
  // The first call against a dead agent may fail with any error.
  auto identities = runOn(io_, client_->identities());
  ASSERT_FALSE(identities);
  auto again = runOn(io_, client_->identities());
  ASSERT_FALSE(again);
  // The second must report `closed`: the client keeps the closed state once it has seen it.
  EXPECT_TRUE(again.error().is(AgentErrc::closed)) << again.error().message();
}

TEST(UnixSocketStream, MissingSocketFailsToConnect) {
  TempDir dir;
  asio::io_context io;
  auto stream = runOn(io, connectUnixSocket(io.get_executor(), dir.file("no-such.sock")));
  ASSERT_FALSE(stream);
  // A missing socket file surfaces as ENOENT.
  EXPECT_TRUE(stream.error().is(std::errc::no_such_file_or_directory)) << stream.error().message();
  // A 201-character path is longer than the Linux `sun_path` of 108 bytes, so it must fail rather
  // than connect somewhere else.
  auto tooLong = runOn(io, connectUnixSocket(io.get_executor(), "/" + std::string(200, 'x')));
  EXPECT_FALSE(tooLong);
}

}  // namespace
}  // namespace talvex::testing
