// The agent codec on its own: the exact bytes of both requests, the flags each signature algorithm
// asks for, and replies a hostile or broken agent might send — every one must fail cleanly, with
// the code that tells a refusal from a protocol violation.
#include <gtest/gtest.h>

#include "ssh/agent/agent_error.h"
#include "ssh/agent/agent_protocol.h"
#include "ssh/wire/reader.h"
#include "ssh/wire/writer.h"
#include "unit/ssh_agent/agent_test_keys.h"

namespace talvex::ssh {
namespace {

using testing::agentTestKeys;

// Looks up a shared test key by its label with a linear search, and throws on an unknown label so
// that a mistyped name fails the test instead of returning nothing.
const PublicKey& keyNamed(std::string_view name) {
  for (const auto& key : agentTestKeys()) {
    if (key.name == name) return *key.signer->publicKey();
  }
  throw std::runtime_error("no test key " + std::string(name));
}

// Builds an unframed identities answer: no length prefix, just the type byte, a count and the
// entries. The count is a separate argument so that hostile cases can claim more or fewer entries
// than they hold.
Bytes identitiesAnswer(const std::vector<std::pair<Bytes, std::string>>& entries, uint32_t count) {
  Writer out;
  out.byte(kAgentIdentitiesAnswer).u32(count);
  for (const auto& [blob, comment] : entries) out.string(blob).string(comment);
  return out.take();
}

// The honest form, where the count equals the number of entries.
Bytes identitiesAnswer(const std::vector<std::pair<Bytes, std::string>>& entries) {
  return identitiesAnswer(entries, uint32_t(entries.size()));
}

// An unframed sign response that wraps the given blob as one string.
Bytes signResponse(ByteView blob) { return Writer().byte(kAgentSignResponse).string(blob).take(); }

// The blob carries the algorithm name and a second string. The parser checks the name and requires
// the second string to be present, but it does not verify it as a signature.
Bytes signatureBlob(std::string_view algorithm) {
  return Writer().string(algorithm).string(asBytes("not checked here")).take();
}

// Compares against make_error_code, so both the value and the category must match; on a mismatch
// the error's message is printed.
void expectCode(const base::Error& error, AgentErrc code) {
  EXPECT_EQ(error.code(), make_error_code(code)) << error.message();
}

// An identities request has no body, so the frame is a big-endian length of 1 followed by the
// single type byte.
TEST(AgentProtocol, IdentitiesRequestIsTheBareMessageNumber) {
  EXPECT_EQ(encodeIdentitiesRequest(), (Bytes{0, 0, 0, 1, kAgentcRequestIdentities}));
}

// Each row pairs a test key with one algorithm it can sign with; only the two SHA-2 RSA algorithms
// set a flag, and plain ssh-rsa and every non-RSA algorithm send 0.
TEST(AgentProtocol, SignRequestCarriesKeyDataAndTheFlagsOfTheAlgorithm) {
  struct Case {
    std::string key;
    std::string algorithm;
    uint32_t flags;
  };
  const Case cases[] = {
      {"rsa", "rsa-sha2-512", kAgentRsaSha512},
      {"rsa", "rsa-sha2-256", kAgentRsaSha256},
      {"rsa", "ssh-rsa", 0},
      {"ed25519", "ssh-ed25519", 0},
      {"ecdsa256", "ecdsa-sha2-nistp256", 0},
      {"ecdsa521", "ecdsa-sha2-nistp521", 0},
  };
  const Bytes data = toBytes("session id and request");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.algorithm);
    const PublicKey& key = keyNamed(c.key);
    auto request = encodeSignRequest(key, data, c.algorithm);
    ASSERT_TRUE(request) << request.error().message();
    Reader in(*request);
    // The frame length excludes its own four bytes, so it must equal the request size minus 4.
    EXPECT_EQ(*in.u32(), request->size() - 4);
    EXPECT_EQ(*in.byte(), kAgentcSignRequest);
    auto blob = in.string();
    ASSERT_TRUE(blob);
    EXPECT_EQ(Bytes(blob->begin(), blob->end()), key.blob());
    auto signedData = in.string();
    ASSERT_TRUE(signedData);
    EXPECT_EQ(Bytes(signedData->begin(), signedData->end()), data);
    // The flags word is the last field, and atEnd confirms that nothing follows it.
    EXPECT_EQ(*in.u32(), c.flags);
    EXPECT_TRUE(in.atEnd());
  }
}

// For RSA the algorithms come strongest hash first, down to plain ssh-rsa; every other key type
// yields exactly its one algorithm.
TEST(AgentProtocol, SignatureAlgorithmsFollowTheKeyType) {
  EXPECT_EQ(agentSignatureAlgorithms(keyNamed("rsa")),
            (std::vector<std::string>{"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}));
  EXPECT_EQ(agentSignatureAlgorithms(keyNamed("ed25519")), std::vector<std::string>{"ssh-ed25519"});
  EXPECT_EQ(agentSignatureAlgorithms(keyNamed("ecdsa384")), std::vector<std::string>{"ecdsa-sha2-nistp384"});
}

// Covers three key/algorithm mismatches, plus an RSA hash (sha2-384) for which no agent flag
// exists. All of them must be rejected with badRequest while encoding, so nothing goes to the
// agent.
TEST(AgentProtocol, SignRequestsTheAgentCannotServeAreRefusedBeforeSending) {
  const Bytes data = toBytes("data");
  for (auto [key, algorithm] : {std::pair{"ed25519", "rsa-sha2-256"}, std::pair{"rsa", "ssh-ed25519"},
                                std::pair{"ecdsa256", "ecdsa-sha2-nistp384"}, std::pair{"rsa", "rsa-sha2-384"}}) {
    SCOPED_TRACE(std::string(key) + " " + algorithm);
    auto request = encodeSignRequest(keyNamed(key), data, algorithm);
    ASSERT_FALSE(request);
    expectCode(request.error(), AgentErrc::badRequest);
  }
  // The data alone is exactly the cap, so once the type, key blob and flags are added the request
  // is over the cap and must be refused.
  auto huge = encodeSignRequest(keyNamed("ed25519"), Bytes(kAgentMaxMessage, 0), "ssh-ed25519");
  ASSERT_FALSE(huge);
  expectCode(huge.error(), AgentErrc::badRequest);
}

TEST(AgentProtocol, FrameLengthIsCappedAndNeverZero) {
  struct Case {
    Bytes header;
    std::optional<size_t> length;
  };
  // The cases include a header of {0,4,0,0}, which is 0x00040000 = 262144 and is expected to equal
  // kAgentMaxMessage, so {0,4,0,1} is one byte over. A zero length is rejected because a message
  // needs at least its type byte, and a 3-byte header is too short to read at all.
  const Case cases[] = {
      {{0, 0, 0, 1}, 1},
      {{0, 4, 0, 0}, kAgentMaxMessage},
      {{0, 4, 0, 1}, std::nullopt},
      {{0xff, 0xff, 0xff, 0xff}, std::nullopt},
      {{0, 0, 0, 0}, std::nullopt},
      {{0, 0, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto length = agentMessageLength(c.header);
    EXPECT_EQ(length.has_value(), c.length.has_value());
    // The values are compared only when both sides have one. If only one side has a value, the
    // has_value check above has already failed.
    if (length && c.length) {
      EXPECT_EQ(*length, *c.length);
    } else if (!length) {
      expectCode(length.error(), AgentErrc::protocolError);
    }
  }
}

TEST(AgentProtocol, IdentitiesAnswerListsKeysAndComments) {
  std::vector<std::pair<Bytes, std::string>> entries;
  // Every test key gets a distinct comment, so the check below catches entries that were reordered
  // or paired with the wrong comment.
  for (const auto& key : agentTestKeys()) entries.emplace_back(key.signer->publicKey()->blob(), key.name + " comment");
  auto identities = parseIdentitiesAnswer(identitiesAnswer(entries));
  ASSERT_TRUE(identities) << identities.error().message();
  ASSERT_EQ(identities->size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ((*identities)[i].key->blob(), entries[i].first);
    EXPECT_EQ((*identities)[i].comment, entries[i].second);
  }
  // A zero count yields an empty list, not an error.
  auto none = parseIdentitiesAnswer(identitiesAnswer({}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(AgentProtocol, KeysThisLibraryCannotParseAreSkipped) {
  const Bytes ed25519 = keyNamed("ed25519").blob();
  const Bytes rsa = keyNamed("rsa").blob();
  // The outer framing of every entry stays valid, so parsing goes on. Only the key inside the blob
  // fails, either because its type is unknown or because of the truncation below.
  const Bytes unknownType = Writer().string("ssh-future@example.com").string("opaque").take();
  // Dropping the last byte of the ed25519 blob leaves its inner key string short.
  Bytes truncatedKey(ed25519.begin(), ed25519.end() - 1);
  auto identities = parseIdentitiesAnswer(
      identitiesAnswer({{ed25519, "first"}, {unknownType, "future"}, {truncatedKey, "broken"}, {rsa, "last"}}));
  ASSERT_TRUE(identities) << identities.error().message();
  ASSERT_EQ(identities->size(), 2u);
  EXPECT_EQ((*identities)[0].comment, "first");
  EXPECT_EQ((*identities)[1].comment, "last");
  // The rsa key lands at index 1, showing that the skipped entries did not shift keys against
  // comments.
  EXPECT_EQ((*identities)[1].key->blob(), rsa);
}

TEST(AgentProtocol, IdentitiesAnswerTruncatedAnywhereFails) {
  const Bytes whole = identitiesAnswer({{keyNamed("ed25519").blob(), "one"}, {keyNamed("ecdsa256").blob(), "two"}});
  // Every strict prefix must fail with protocolError, including cut 0, which gives an empty body.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto identities = parseIdentitiesAnswer(ByteView(whole).first(cut));
    ASSERT_FALSE(identities);
    expectCode(identities.error(), AgentErrc::protocolError);
  }
}

TEST(AgentProtocol, HostileIdentitiesAnswersFail) {
  const Bytes key = keyNamed("ed25519").blob();
  Bytes withTrailer = identitiesAnswer({{key, "one"}});
  withTrailer.push_back(0);
  // 2049 empty identities: each fits in its 8 bytes, but the count is over the cap.
  Bytes overCap = identitiesAnswer(std::vector<std::pair<Bytes, std::string>>(kAgentMaxIdentities + 1));
  struct Case {
    std::string name;
    Bytes body;
    AgentErrc code;
  };
  // Only a bare failure byte of one of the four failure types counts as refused. A failure byte
  // followed by anything else, any other reply type, a wrong count or extra bytes is a protocol
  // violation.
  const std::vector<Case> cases = {
      {"count larger than what remains", identitiesAnswer({{key, "one"}}, 2), AgentErrc::protocolError},
      {"count near 2^32", identitiesAnswer({{key, "one"}}, 0xffffffff), AgentErrc::protocolError},
      {"count over the cap", overCap, AgentErrc::protocolError},
      {"trailing bytes", withTrailer, AgentErrc::protocolError},
      {"empty body", {}, AgentErrc::protocolError},
      {"success where an answer was due", {6}, AgentErrc::protocolError},
      {"sign response where an answer was due", signResponse(signatureBlob("ssh-ed25519")), AgentErrc::protocolError},
      {"unknown reply type", {99, 0, 0, 0, 0}, AgentErrc::protocolError},
      {"failure with contents", {kAgentFailure, 0}, AgentErrc::protocolError},
      {"failure", {kAgentFailure}, AgentErrc::refused},
      {"extension failure", {kAgentExtensionFailure}, AgentErrc::refused},
      {"legacy failure", {kAgentLegacyFailure}, AgentErrc::refused},
      {"ssh.com failure", {kAgentComFailure}, AgentErrc::refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto identities = parseIdentitiesAnswer(c.body);
    ASSERT_FALSE(identities);
    expectCode(identities.error(), c.code);
  }
  // The cap itself is allowed: the limit is exactly where it says.
  auto atCap = parseIdentitiesAnswer(identitiesAnswer(std::vector<std::pair<Bytes, std::string>>(kAgentMaxIdentities)));
  ASSERT_TRUE(atCap) << atCap.error().message();
  EXPECT_TRUE(atCap->empty());
}

TEST(AgentProtocol, SignResponseYieldsTheBlobOfTheAlgorithmAsked) {
  const Bytes blob = signatureBlob("rsa-sha2-256");
  // The algorithm asked for must match the name inside the returned blob.
  auto signature = parseSignResponse(signResponse(blob), "rsa-sha2-256");
  ASSERT_TRUE(signature) << signature.error().message();
  EXPECT_EQ(*signature, blob);
}

TEST(AgentProtocol, HostileSignResponsesFail) {
  const Bytes blob = signatureBlob("rsa-sha2-512");
  Bytes withTrailer = signResponse(blob);
  withTrailer.push_back(0);
  struct Case {
    std::string name;
    Bytes body;
    AgentErrc code;
  };
  // Every case is parsed expecting rsa-sha2-512. The first case is an agent that ignores the SHA-2
  // flag and answers with ssh-rsa, which is a violation and not a refusal.
  std::vector<Case> cases = {
      {"another hash than asked", signResponse(signatureBlob("ssh-rsa")), AgentErrc::protocolError},
      {"trailing bytes", withTrailer, AgentErrc::protocolError},
      {"blob without a signature", signResponse(Writer().string("rsa-sha2-512").take()), AgentErrc::protocolError},
      {"blob that is no string", signResponse(Bytes{1, 2, 3}), AgentErrc::protocolError},
      {"identities answer where a signature was due", identitiesAnswer({}), AgentErrc::protocolError},
      {"failure", {kAgentFailure}, AgentErrc::refused},
  };
  const Bytes whole = signResponse(blob);
  // Adds each strict prefix of a valid response, from empty up to one byte short, as a further
  // case.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    cases.push_back({"truncated at " + std::to_string(cut), Bytes(whole.begin(), whole.begin() + ptrdiff_t(cut)),
                     AgentErrc::protocolError});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto signature = parseSignResponse(c.body, "rsa-sha2-512");
    ASSERT_FALSE(signature);
    expectCode(signature.error(), c.code);
  }
}

}  // namespace
}  // namespace talvex::ssh
