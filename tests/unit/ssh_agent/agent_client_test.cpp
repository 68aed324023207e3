// AgentClient and AgentSigner against the in-memory agent: listing and signing with every key type,
// requests kept one at a time, replies cut short or over the cap, refusals that cost one request,
// and cancellation that ends a request with an error rather than an exception.
#include <gtest/gtest.h>

#include "ssh/agent/agent_client.h"
#include "ssh/agent/agent_error.h"
#include "ssh/agent/agent_signer.h"
#include "ssh/agent/async_signer.h"
#include "ssh/wire/reader.h"
#include "ssh/wire/writer.h"
#include "unit/ssh_agent/agent_test_keys.h"
#include "unit/ssh_agent/fake_agent.h"

namespace talvex::ssh {
namespace {

using testing::agentTestKeys;
using testing::FakeAgent;
using testing::runOn;

SignerPtr testSigner(std::string_view name) {
  for (const auto& key : agentTestKeys()) {
    if (key.name == name) return key.signer;
  }
  throw std::runtime_error("no test key " + std::string(name));
}

std::string signatureAlgorithm(ByteView blob) {
  Reader in(blob);
  auto name = in.text();
  return name ? std::string(*name) : std::string("<malformed>");
}

class AgentClientTest : public ::testing::Test {
 protected:
  AgentClientTest() {
    for (const auto& key : agentTestKeys()) agent_->keys.emplace_back(key.signer, key.name);
    connect();
  }

  void connect() { client_ = std::make_shared<AgentClient>(testing::makeFakeAgentStream(agent_, io_.get_executor())); }

  std::vector<SignerPtr> signers() {
    auto signers = runOn(io_, agentSigners(client_));
    if (!signers) throw std::runtime_error(signers.error().message());
    return *signers;
  }

  asio::io_context io_;
  std::shared_ptr<FakeAgent> agent_ = std::make_shared<FakeAgent>();
  std::shared_ptr<AgentClient> client_;
};

TEST_F(AgentClientTest, ListsEveryIdentityEvenByteByByte) {
  agent_->chunk = 1;
  auto identities = runOn(io_, client_->identities());
  ASSERT_TRUE(identities) << identities.error().message();
  ASSERT_EQ(identities->size(), agentTestKeys().size());
  for (size_t i = 0; i < identities->size(); ++i) {
    EXPECT_TRUE(sameKey(*(*identities)[i].key, *agentTestKeys()[i].signer->publicKey()));
    EXPECT_EQ((*identities)[i].comment, agentTestKeys()[i].name);
  }
}

TEST_F(AgentClientTest, AgentSignersSignWithEveryAlgorithmOfTheirKey) {
  const Bytes data = toBytes("the data a server wants signed");
  for (const SignerPtr& signer : signers()) {
    const PublicKeyPtr key = signer->publicKey();
    EXPECT_EQ(signer->algorithms(), agentSignatureAlgorithms(*key));
    for (const std::string& algorithm : signer->algorithms()) {
      SCOPED_TRACE(key->type() + " " + algorithm);
      auto signature = runOn(io_, signWithSigner(*signer, data, algorithm));
      ASSERT_TRUE(signature) << signature.error().message();
      EXPECT_EQ(signatureAlgorithm(*signature), algorithm);
      auto verified = key->verify(data, *signature);
      EXPECT_TRUE(verified) << verified.error().message();
    }
  }
  // The RSA key was asked for SHA-512, SHA-256, then SHA-1.
  std::vector<uint32_t> rsaFlags(agent_->signFlags.begin() + 1, agent_->signFlags.begin() + 4);
  EXPECT_EQ(rsaFlags, (std::vector<uint32_t>{kAgentRsaSha512, kAgentRsaSha256, 0}));
}

TEST_F(AgentClientTest, AgentSignerWillNotSignSynchronously) {
  const SignerPtr signer = signers().front();
  auto signature = signer->sign(toBytes("data"), signer->algorithms().front());
  ASSERT_FALSE(signature);
  EXPECT_EQ(signature.error().message(), kAgentSignsAsynchronously);
  EXPECT_NE(asAsyncSigner(*signer), nullptr);
  EXPECT_EQ(asAsyncSigner(*agentTestKeys().front().signer), nullptr);
}

TEST_F(AgentClientTest, SignWithSignerSignsInMemoryKeysItself) {
  const SignerPtr local = agentTestKeys().back().signer;
  const Bytes data = toBytes("data");
  auto signature = runOn(io_, signWithSigner(*local, data, local->algorithms().front()));
  ASSERT_TRUE(signature) << signature.error().message();
  EXPECT_TRUE(local->publicKey()->verify(data, *signature));
  EXPECT_EQ(agent_->requests, 0);
}

TEST_F(AgentClientTest, ConcurrentRequestsTakeTurns) {
  const std::vector<SignerPtr> keys = signers();
  const int requestsBefore = agent_->requests;
  const Bytes data = toBytes("data");
  agent_->chunk = 3;
  // Kept alive here: the coroutines start only once the context runs.
  std::vector<std::string> algorithms;
  for (const SignerPtr& signer : keys) algorithms.push_back(signer->algorithms().front());
  std::vector<std::future<base::Result<Bytes>>> results;
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < keys.size(); ++i) {
      results.push_back(asio::co_spawn(io_, signWithSigner(*keys[i], data, algorithms[i]), asio::use_future));
    }
  }
  io_.restart();
  io_.run();
  for (size_t i = 0; i < results.size(); ++i) {
    auto signature = results[i].get();
    ASSERT_TRUE(signature) << signature.error().message();
    EXPECT_TRUE(keys[i % keys.size()]->publicKey()->verify(data, *signature));
  }
  EXPECT_EQ(agent_->requests - requestsBefore, int(results.size()));
  EXPECT_FALSE(agent_->overlapped);
}

TEST_F(AgentClientTest, RefusalCostsOnlyThatRequest) {
  const std::vector<SignerPtr> keys = signers();
  agent_->refused.push_back(keys[0]->publicKey()->blob());
  auto refused = runOn(io_, signWithSigner(*keys[0], toBytes("data"), keys[0]->algorithms().front()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(AgentErrc::refused)) << refused.error().message();
  auto other = runOn(io_, signWithSigner(*keys[1], toBytes("data"), keys[1]->algorithms().front()));
  EXPECT_TRUE(other) << other.error().message();
}

Bytes framed(const Bytes& body) { return Writer().u32(uint32_t(body.size())).raw(body).take(); }

TEST_F(AgentClientTest, WrongSignatureAlgorithmFailsThatRequestOnly) {
  const SignerPtr rsa = testSigner("rsa");
  const Bytes data = toBytes("data");
  // An agent that ignores the flags and signs with SHA-1 whatever was asked.
  auto sha1 = rsa->sign(data, "ssh-rsa");
  ASSERT_TRUE(sha1);
  agent_->scriptedReply = framed(Writer().byte(kAgentSignResponse).string(*sha1).take());
  auto signature = runOn(io_, client_->sign(*rsa->publicKey(), data, "rsa-sha2-512"));
  ASSERT_FALSE(signature);
  EXPECT_TRUE(signature.error().is(AgentErrc::protocolError)) << signature.error().message();
  agent_->scriptedReply.reset();
  auto identities = runOn(io_, client_->identities());
  EXPECT_TRUE(identities) << identities.error().message();
}

TEST_F(AgentClientTest, ReplyCutShortAnywhereClosesTheClient) {
  const Bytes whole = agent_->answer(Bytes{kAgentcRequestIdentities});
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    connect();  // dropping the previous client closes its stream
    agent_->closed = false;
    agent_->scriptedReply = Bytes(whole.begin(), whole.begin() + ptrdiff_t(cut));
    auto identities = runOn(io_, client_->identities());
    ASSERT_FALSE(identities);
    EXPECT_TRUE(identities.error().is(AgentErrc::closed)) << identities.error().message();
    EXPECT_TRUE(agent_->closed);
    auto after = runOn(io_, client_->identities());
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().is(AgentErrc::closed));
  }
}

TEST_F(AgentClientTest, ReplyOverTheCapFailsAtItsHeader) {
  // Only the header arrives: a client that believed it would wait for 256 KiB and then see the end.
  agent_->scriptedReply = Bytes{0x00, 0x04, 0x00, 0x01};
  auto identities = runOn(io_, client_->identities());
  ASSERT_FALSE(identities);
  EXPECT_TRUE(identities.error().is(AgentErrc::protocolError)) << identities.error().message();
  EXPECT_TRUE(agent_->closed);
}

TEST_F(AgentClientTest, TrailingBytesInAReplyFailIt) {
  Bytes reply = agent_->answer(Bytes{kAgentcRequestIdentities});
  reply.push_back(0);
  reply[3] += 1;  // the frame covers the extra byte
  agent_->scriptedReply = reply;
  auto identities = runOn(io_, client_->identities());
  ASSERT_FALSE(identities);
  EXPECT_TRUE(identities.error().is(AgentErrc::protocolError)) << identities.error().message();
}

TEST_F(AgentClientTest, CancellationEndsTheRequestWithAnErrorAndClosesTheClient) {
  agent_->hang = true;
  asio::cancellation_signal signal;
  agent_->onRequest = [&] { asio::post(io_, [&] { signal.emit(asio::cancellation_type::terminal); }); };
  const SignerPtr key = testSigner("ed25519");
  const Bytes data = toBytes("data");  // alive until the request, which starts once the context runs
  bool threw = false;
  std::optional<base::Result<Bytes>> result;
  asio::co_spawn(
      io_, client_->sign(*key->publicKey(), data, "ssh-ed25519"),
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error, base::Result<Bytes> signature) {
        threw = error != nullptr;
        if (!error) result = std::move(signature);
      }));
  io_.run();
  EXPECT_FALSE(threw);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().is(std::errc::operation_canceled)) << result->error().message();
  EXPECT_TRUE(agent_->closed);
  agent_->hang = false;
  auto after = runOn(io_, client_->identities());
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(AgentErrc::closed));
}

TEST_F(AgentClientTest, ClosedClientRefusesRequestsWithoutSending) {
  client_->close();
  auto identities = runOn(io_, client_->identities());
  ASSERT_FALSE(identities);
  EXPECT_TRUE(identities.error().is(AgentErrc::closed));
  EXPECT_EQ(agent_->requests, 0);
}

}  // namespace
}  // namespace talvex::ssh
